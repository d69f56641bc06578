#!/usr/bin/env bash
# `cmake --install` puts wexra-sim in PREFIX/bin and the firmware image it
# runs beside it; the installed program runs from anywhere on that image.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$prefix/bin/wexra-sim" ] || fail "no $prefix/bin/wexra-sim"
[ -f "$prefix/lib/wexra-sim/libwexra_firmware_image.so" ] || fail "no firmware image installed"
cd "$prefix"
env -u WEXRA_FIRMWARE_IMAGE PATH="$prefix/bin:$PATH" \
  wexra-sim --uart A=none --uart B=none --duration 100 --fast --log run.jsonl 2>/dev/null \
  || fail "the installed wexra-sim failed"
head=$(head -2 run.jsonl)
grep -q "\"image\":\"$prefix/lib/wexra-sim/libwexra_firmware_image.so\"" <<<"$head" \
  || fail "the installed program did not run the installed image: $head"
grep -q '"event":"uart_out","hex":"20537461727420746f20776f726b210d0a"' <<<"$head" \
  || fail "no banner: $head"
echo "install: wexra-sim and its image in $prefix, the banner from the installed image"
