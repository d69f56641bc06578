#!/usr/bin/env bash
# gdb-multiarch on the target .elf, through the ARM engine's remote stub:
# it stops at reset, breaks at main and in the tick handler (its backtrace
# crosses the exception frame), steps, reads registers and memory, and the
# run goes on to its end once gdb detaches. Usage: gdb_arm_test.sh WEXRA_SIM ELF
set -euo pipefail
sim=$1 elf=$2
command -v gdb-multiarch >/dev/null || { echo "no gdb-multiarch"; exit 77; }
[ -f "$elf" ] || { echo "no target image at $elf"; exit 77; }
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
"$sim" --boards 1 --uart A=none --engine arm --image "$elf" --gdb A=0 --duration 100 --fast \
  --log "$dir/run.jsonl" 2>"$dir/sim.err" &
pid=$!
for _ in $(seq 100); do
  grep -q 'stub on 127.0.0.1:' "$dir/sim.err" 2>/dev/null && break
  sleep 0.1
done
port=$(grep -o 'stub on 127.0.0.1:[0-9]*' "$dir/sim.err" | cut -d: -f2)
[ -n "$port" ] || { cat "$dir/sim.err"; exit 1; }
timeout 120 gdb-multiarch -batch -nx -ex 'set pagination off' -ex "file $elf" \
  -ex "target remote :$port" -ex 'info registers pc sp' \
  -ex 'break main' -ex continue -ex stepi -ex 'info registers pc' \
  -ex 'x/2xw 0x08000000' \
  -ex 'break TIM2_IRQHandler' -ex continue -ex bt -ex 'print/x $xpsr' \
  -ex delete -ex detach >"$dir/gdb.out" 2>&1
wait "$pid"
cat "$dir/gdb.out"
fail() { echo "FAIL: $1"; exit 1; }
grep -q 'in Reset_Handler' "$dir/gdb.out" || fail "not stopped at reset"
grep -q 'Breakpoint 1, .* in main' "$dir/gdb.out" || fail "no stop at main"
grep -q '0x8000000 <g_pfnVectors>:' "$dir/gdb.out" || fail "memory not read"
grep -q 'Breakpoint 2, .* in TIM2_IRQHandler' "$dir/gdb.out" || fail "no stop in the tick handler"
grep -q '<signal handler called>' "$dir/gdb.out" || fail "backtrace does not cross the exception frame"
grep -q '\$1 = 0x100002c' "$dir/gdb.out" || fail "xPSR does not show exception 44 (TIM2)"
grep -q 'detached' "$dir/gdb.out" || fail "no detach"
tail -1 "$dir/run.jsonl" | grep -q '"event":"summary"' || fail "the run did not go on to its end"
echo "gdb on the ARM engine: ok"
