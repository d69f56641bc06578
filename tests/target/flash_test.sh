#!/usr/bin/env bash
# The `flash` target's script (cmake/flash.sh) with openocd, with st-flash
# alone, and with neither: stand-ins on PATH record how they were called.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash=$(command -v bash)
fail() { echo "FAIL: $*"; exit 1; }

tool() {  # a stand-in that writes its arguments to $work/called
  mkdir -p "$work/$1"
  printf '#!%s\necho "%s $*" >"%s/called"\n' "$bash" "$2" "$work" >"$work/$1/$2"
  chmod +x "$work/$1/$2"
}
tool both openocd
tool both st-flash
tool stflash st-flash
mkdir -p "$work/none"

run() {  # PATH=$1; prints stdout+stderr, keeps the status
  rm -f "$work/called"
  set +e
  out=$(PATH="$work/$1" "$bash" "$script" /b/wexra-bridge.elf /b/wexra-bridge.bin 2>&1)
  rc=$?
  set -e
}

run both
[ "$rc" -eq 0 ] || fail "with openocd: status $rc: $out"
grep -qx 'openocd -f interface/stlink.cfg -f target/stm32f4x.cfg -c program /b/wexra-bridge.elf verify reset exit' \
  "$work/called" || fail "openocd called as: $(cat "$work/called" 2>/dev/null)"
grep -q 'with openocd' <<<"$out" || fail "no word of openocd: $out"

run stflash
[ "$rc" -eq 0 ] || fail "with st-flash: status $rc: $out"
grep -qx 'st-flash --reset write /b/wexra-bridge.bin 0x08000000' "$work/called" \
  || fail "st-flash called as: $(cat "$work/called" 2>/dev/null)"

run none
[ "$rc" -eq 1 ] || fail "with neither tool: status $rc"
[ ! -e "$work/called" ] || fail "a tool ran with neither on PATH"
grep -q 'neither openocd nor st-flash is installed' <<<"$out" || fail "message: $out"
grep -q 'apt-get install openocd' <<<"$out" || fail "message names no package: $out"
grep -q 'apt-get install stlink-tools' <<<"$out" || fail "message names no package: $out"
[ "$(wc -l <<<"$out")" -eq 1 ] || fail "more than the one line: $out"
echo "flash script: openocd, st-flash and neither as expected"
