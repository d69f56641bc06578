#!/usr/bin/env bash
# scripts/setup.sh on a machine with nothing installed (stand-ins for
# dpkg-query, id and apt-get on PATH): the main job asks apt for the main
# job's packages alone, the test command for those and the rest; it says
# what it installs and how much, and shows apt's own output.
set -euo pipefail
setup=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
bash=$(command -v bash)
mkdir -p "$work/bin"
stand_in() {
  printf '#!%s\n%s\n' "$bash" "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
stand_in dpkg-query 'exit 1'  # nothing installed
stand_in id 'echo 0'
# --print-uris: two downloads of 40 and 2 MB; the install itself: apt's lines.
stand_in apt-get "echo \"apt-get \$*\" >>'$work/calls'
case \" \$* \" in
  *' --print-uris '*) echo \"'http://deb/a.deb' a.deb 40000000 MD5Sum:0\"; echo \"'http://deb/b.deb' b.deb 2000000 MD5Sum:0\" ;;
  *' install '*) echo 'Get:1 http://deb a 1.0 [40 MB]'; echo 'Unpacking a (1.0) ...' ;;
esac"
# grep and awk are the script's only other tools.
ln -s "$(command -v grep)" "$work/bin/grep"
ln -s "$(command -v awk)" "$work/bin/awk"

installs() {  # the packages of the last real install apt-get was asked for
  grep -E '^apt-get install -y --no-install-recommends [^-]' "$work/calls" | tail -1 \
    | sed 's/^apt-get install -y --no-install-recommends //' | tr ' ' '\n' | sort
}

rm -f "$work/calls"
out=$(PATH="$work/bin" "$bash" "$setup" main 2>&1) || fail "setup.sh main failed: $out"
want=$(printf '%s\n' cmake ninja-build g++ gcc make libcli11-dev nlohmann-json3-dev \
  libboost-context-dev libunicorn-dev libcapstone-dev pkg-config | sort)
[ "$(installs)" = "$want" ] || fail "main job installs: $(installs | tr '\n' ' ')"
grep -q '^setup: the main job needs 11 packages not installed: cmake ' <<<"$out" \
  || fail "does not say what it installs: $out"
grep -q 'about 42 MB to download' <<<"$out" || fail "does not say how much: $out"
grep -q '^Unpacking a' <<<"$out" || fail "apt's progress not shown: $out"

rm -f "$work/calls"
out=$(PATH="$work/bin" "$bash" "$setup" test 2>&1) || fail "setup.sh test failed: $out"
for p in $want gcc-arm-none-eabi libgtest-dev clang-tidy tmux sigrok-cli gdb-multiarch; do
  installs | grep -qx -- "$p" || fail "the test command does not install $p"
done

out=$(PATH="$work/bin" "$bash" "$setup" bogus 2>&1) && fail "setup.sh bogus succeeded"
grep -q 'usage' <<<"$out" || fail "no usage message: $out"
echo "setup.sh: each command installs what it needs"
