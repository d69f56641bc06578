#!/usr/bin/env python3
"""The lint cache's keys: one per translation unit, a SHA-256 of everything
clang-tidy's verdict on it depends on.

    lint_keys.py [--no-deps-log] BUILD_DIR SALT < sources > keys

Reads source paths (relative to the repository root, one a line) and prints
"KEY PATH" for each: the salt (clang-tidy's and the compiler's versions, the
.clang-tidy file, the extra arguments: lint.sh makes it), the unit's compile
commands in BUILD_DIR's compile_commands.json, and the path and contents of
every file the unit reads (the source and each header, system headers too),
as the build recorded them (ninja's deps log) or, for a unit not built there,
as the compiler lists them (-M). Paths inside the repository are taken
relative to it, so a clone elsewhere gives the same keys. A unit without a
compile command, or whose files cannot be listed, gets the key "-": it is
always linted. Identical input gives clang-tidy identical output, so a unit
whose key is in the cache of clean units needs no new run.
"""
import hashlib
import json
import os
import shlex
import subprocess
import sys


def main() -> int:
    args = sys.argv[1:]
    use_log = args[0] != "--no-deps-log"
    if not use_log:
        args = args[1:]
    build, salt = args[0], args[1]
    root = os.getcwd()
    build_abs = os.path.abspath(build)

    def rel(path: str, base: str) -> str:
        p = os.path.normpath(os.path.join(base, path))
        if p == root or p.startswith(root + os.sep):
            return "@/" + os.path.relpath(p, root)
        return p

    def relcmd(cmd: str) -> str:
        return cmd.replace(build_abs, "@build").replace(root, "@")

    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        db = json.load(f)
    by_file: dict[str, list[dict]] = {}
    for e in db:
        by_file.setdefault(os.path.normpath(os.path.join(e["directory"], e["file"])), []).append(e)

    # ninja's deps log: object -> the files it read, for the up-to-date ones.
    deps: dict[str, list[str]] = {}
    out = ""
    if use_log:
        out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True,
                             check=False).stdout
    current, valid = None, False
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            target = line.split(":", 1)[0]
            valid = line.rstrip().endswith("(VALID)")
            current = os.path.normpath(os.path.join(build_abs, target))
            if valid:
                deps[current] = []
        elif current is not None and valid:
            deps[current].append(line.strip())

    digests: dict[str, str] = {}

    def digest(path: str) -> str:
        if path not in digests:
            with open(path, "rb") as f:
                digests[path] = hashlib.sha256(f.read()).hexdigest()
        return digests[path]

    def files_read(e: dict) -> list[str]:
        obj = e.get("output")
        if obj is None:
            args = shlex.split(e["command"]) if "command" in e else e["arguments"]
            if "-o" in args:
                obj = args[args.index("-o") + 1]
        if obj is not None:
            full = os.path.normpath(os.path.join(e["directory"], obj))
            if full in deps:
                return [os.path.normpath(os.path.join(build_abs, d)) for d in deps[full]]
        # Not built here: ask the compiler which files the unit reads.
        args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
        if "-o" in args:
            i = args.index("-o")
            del args[i:i + 2]
        # The unit's own dependency-file options would take the list away from stdout; and
        # "-MF /dev/stdout" comes back empty for a large list (the compiler replaces the file).
        kept: list[str] = []
        skip = False
        for a in args:
            if skip:
                skip = False
            elif a in ("-MF", "-MT", "-MQ"):
                skip = True
            elif a not in ("-c", "-MD", "-MMD"):
                kept.append(a)
        args = kept + ["-M"]
        r = subprocess.run(args, cwd=e["directory"], capture_output=True, text=True, check=False)
        if r.returncode != 0:
            raise OSError("cannot list the files of " + e["file"])
        words = r.stdout.replace("\\\n", " ").split(":", 1)[1].split()
        return [os.path.normpath(os.path.join(e["directory"], w)) for w in words]

    for src in sys.stdin.read().split():
        full = os.path.normpath(os.path.join(root, src))
        entries = by_file.get(full)
        if not entries:
            print("-", src)
            continue
        try:
            h = hashlib.sha256()
            h.update(b"wexra-lint-key 1\n" + salt.encode() + b"\n")
            files = set()
            for e in sorted(entries, key=lambda x: x.get("command", " ".join(x.get("arguments", [])))):
                cmd = e["command"] if "command" in e else shlex.join(e["arguments"])
                h.update(b"cmd " + relcmd(cmd).encode() + b"\n")
                files.update(files_read(e))
            files.add(full)
            for p in sorted(files, key=lambda x: rel(x, root)):
                h.update(("file " + rel(p, root) + " " + digest(p) + "\n").encode())
            print(h.hexdigest(), src)
        except OSError:
            print("-", src)
    return 0


if __name__ == "__main__":
    sys.exit(main())
