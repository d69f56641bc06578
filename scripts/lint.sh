#!/usr/bin/env bash
# Static checks on our code: clang-tidy over every host-built source (with
# the host build's compile database) and the fuzz targets (the fuzz build's),
# and cppcheck over the target build's sources.
# Expects the host and target builds to be configured and the host build
# done (scripts/test.sh does that first); configures the fuzz build itself.
#
# clang-tidy runs only on the units whose inputs changed: scripts/lint_keys.py
# gives each unit a key over everything clang-tidy's verdict depends on (its
# compile command, the contents of every file it reads, clang-tidy's and the
# compiler's versions, .clang-tidy), and a unit whose key is in
# scripts/clang-tidy-clean.txt was found clean with exactly that input.
# Outside CI this run writes that file anew (the keys of every unit found
# clean): commit it with the change. WEXRA_LINT_ALL=1 lints every unit.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cache=scripts/clang-tidy-clean.txt
extra=--extra-arg=-Wno-unknown-warning-option

if [ ! -f build/fuzz/compile_commands.json ]; then
  cmake --preset fuzz >/dev/null
fi

# The start-up code is target-only: its host view is not compiled.
mapfile -t host_sources < <(git ls-files -co --exclude-standard -- 'firmware/**.cpp' 'platform/**.cpp' \
  'sim/**.cpp' 'tools/**.cpp' 'bench/**.cpp' 'tests/**.cpp' | grep -v '^firmware/startup/' | grep -v '/standin/')
mapfile -t fuzz_sources < <(git ls-files -co --exclude-standard -- 'fuzz/**.cpp')
total=$((${#host_sources[@]} + ${#fuzz_sources[@]}))

salt="$(clang-tidy --version | tr '\n' ' ') $(g++ --version | head -1) $(clang++-14 --version | head -1)"
salt="$salt $(sha256sum .clang-tidy | cut -d' ' -f1) $extra"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# "KEY PATH DB" for every unit.
printf '%s\n' "${host_sources[@]}" | python3 scripts/lint_keys.py build/host "$salt" | sed 's|$| build/host|' >"$work/keys"
printf '%s\n' "${fuzz_sources[@]}" | python3 scripts/lint_keys.py --no-deps-log build/fuzz "$salt" | sed 's|$| build/fuzz|' >>"$work/keys"

touch "$work/known"
if [ -f "$cache" ] && [ "${WEXRA_LINT_ALL:-0}" != 1 ]; then
  cut -d' ' -f1 "$cache" | sort -u >"$work/known"
fi
# Units to run: no key, or a key not known clean.
awk 'FILENAME == ARGV[1] { known[$1] = 1; next } $1 == "-" || !($1 in known)' "$work/known" "$work/keys" >"$work/todo"
awk 'FILENAME == ARGV[1] { known[$1] = 1; next } $1 != "-" && ($1 in known)' "$work/known" "$work/keys" >"$work/cached"
todo=$(wc -l <"$work/todo")

# Files done of the total as they finish: on one line on a terminal, every
# tenth or so otherwise (CI logs).
progress() {
  local what=$1 total=$2 done=0 shown=0 n
  while read -r n; do
    done=$((done + n))
    if [ -t 1 ]; then
      printf '\rlint: %s %d/%d files' "$what" "$done" "$total"
    elif [ $((done * 10 / total)) -gt "$shown" ] || [ "$done" -eq "$total" ]; then
      shown=$((done * 10 / total))
      printf 'lint: %s %d/%d files\n' "$what" "$done" "$total"
    fi
  done
  if [ -t 1 ]; then printf '\n'; fi
}

echo "lint: clang-tidy on $todo of $total files ($((total - todo)) unchanged since found clean), $jobs at a time"
mkdir -p "$work/out"
if [ "$todo" -gt 0 ]; then
  # One unit a run, its output in a file named by its line in the list.
  awk '{ print NR, $2, $3 }' "$work/todo" | xargs -P "$jobs" -n 3 bash -c \
    'clang-tidy -p "$3" --quiet '"$extra"' "$2" >"$0/out/$1.log" 2>&1; echo $? >"$0/out/$1.rc"; echo 1' "$work" \
    | progress clang-tidy "$todo" || true
fi

problems() { grep -E '(error|warning): ' "$1" | grep -v -q 'warnings generated'; }
: >"$work/clean"
: >"$work/log"
n=0
while read -r key path db; do
  n=$((n + 1))
  if [ "$(cat "$work/out/$n.rc" 2>/dev/null)" = 0 ] && ! problems "$work/out/$n.log"; then
    [ "$key" = - ] || echo "$key $path" >>"$work/clean"
  else
    { cat "$work/out/$n.log" 2>/dev/null; echo "$path: clang-tidy did not pass"; } >>"$work/log"
  fi
done <"$work/todo"

if [ "${CI:-}" != true ]; then
  # The cache: every unit now known clean (found so before with the same key, or now).
  { cut -d' ' -f1,2 "$work/cached"; cat "$work/clean"; } | sort -k2 -u >"$cache"
fi

if [ -s "$work/log" ]; then
  grep -E -A3 '(error|warning): ' "$work/log" | grep -v 'warnings generated' | head -80
  grep 'did not pass' "$work/log" || true
  echo "lint: clang-tidy found problems" >&2
  exit 1
fi
echo "clang-tidy: $total files clean ($todo run, $((total - todo)) unchanged)"

echo "lint: cppcheck on the target build's sources"
cppcheck --quiet -j "$jobs" --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
  --project=build/target/compile_commands.json
echo "cppcheck: target firmware clean"
