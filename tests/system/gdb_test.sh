#!/usr/bin/env bash
# README's recipe for one board's firmware under gdb, in batch mode: stop
# once every copy is loaded, break in B's copy only, run to it; the stop must
# be in B's copy, with A's breakpoint location disabled.
# Usage: gdb_test.sh WEXRA_SIM REPO. Exit 77 (skipped) without gdb.
set -euo pipefail
sim=$1
repo=$2
gdb=$(command -v gdb || command -v gdb-multiarch || true)
[ -n "$gdb" ] || { echo "gdb not installed"; exit 77; }

out=$("$gdb" -nx -batch \
  -ex "source $repo/tools/gdb/wexra.py" \
  -ex 'break wexra_sim_boards_loaded' -ex run \
  -ex 'wexra-break B demo_wexra_int_pass' \
  -ex continue \
  -ex 'python print("stop-in:", gdb.solib_name(gdb.selected_frame().pc()))' \
  -ex 'python print("image-A:", gdb.parse_and_eval("((const char **)&wexra_sim_board_images)[0]").string())' \
  -ex 'wexra-image B' \
  -ex 'python print("enabled:", [l.enabled for l in gdb.breakpoints()[-1].locations])' \
  -ex 'info registers rip' \
  -ex kill \
  --args "$sim" --uart A=none --uart B=none --duration 300 --fast 2>&1) || true
fail() { echo "FAIL: $*"; echo "$out"; exit 1; }
grep -q "in board B's firmware (/proc/[0-9]*/fd/[0-9]*), 1 location" <<<"$out" \
  || fail "the breakpoint was not kept to B's copy"
stop=$(sed -n 's/^stop-in: //p' <<<"$out")
image_b=$(grep -E '^/proc/[0-9]+/fd/[0-9]+$' <<<"$out" | tail -1)
image_a=$(sed -n 's/^image-A: //p' <<<"$out")
[ -n "$stop" ] && [ "$stop" = "$image_b" ] || fail "stopped in '$stop', B's copy is '$image_b'"
[ -n "$image_a" ] && [ "$image_a" != "$image_b" ] || fail "A's copy '$image_a' is B's"
grep -q "^enabled: \[True, False\]\|^enabled: \[False, True\]" <<<"$out" \
  || fail "expected one location in each copy, B's alone enabled"
grep -q "demo_wexra_int_pass" <<<"$out" || fail "not stopped in demo_wexra_int_pass"
echo "gdb: stopped in B's copy ($stop), A's ($image_a) left running"
