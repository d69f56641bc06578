#!/usr/bin/env bash
# The whole test suite: both builds with warnings as errors, the format
# check, lint, every host test, the target image's size and stack report, and
# the fuzz smokes. Once the host build is done, three independent steps run
# side by side: lint, the host tests, and the fuzz build with its smokes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=$(nproc)
start=$SECONDS
step() { printf '== %s (at %d s)\n' "$1" $((SECONDS - start)); }

step "format"
bash scripts/check-format.sh

step "target build (arm-none-eabi, warnings are errors)"
cmake --preset target >/dev/null
cmake --build --preset target -j "$jobs"
for r in build/target/*.report.txt; do
  [ -f "$r" ] && cat "$r"
done

step "host build (virtual board and tests, ASan + UBSan, warnings are errors)"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
cmake --preset fuzz >/dev/null

logs=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  rm -rf "$logs"
}
trap cleanup EXIT

step "lint (clang-tidy, cppcheck) and the fuzz smoke, beside the host tests"
# The fuzz smoke: libFuzzer, clang-14, ASan + UBSan, its own build (build/fuzz)
# and scratch corpora; the three targets side by side for 45 s, from a fixed
# random seed (how far each gets still follows the machine's speed).
bash scripts/lint.sh >"$logs/lint.log" 2>&1 &
pids+=($!)
lint_pid=$!
bash fuzz/run.sh --seconds 45 --seed 1 chip uart air >"$logs/fuzz.log" 2>&1 &
pids+=($!)
fuzz_pid=$!

step "host tests"
set +e
ctest --preset host -j "$jobs" 2>&1 | tee "$logs/ctest.log"
ctest_status=${PIPESTATUS[0]}
wait "$lint_pid"
lint_status=$?
wait "$fuzz_pid"
fuzz_status=$?
set -e
pids=()

step "lint"
cat "$logs/lint.log"
step "fuzz smoke"
grep -v -E '^\[[0-9]+/[0-9]+\] ' "$logs/fuzz.log" || true

failed=()
[ "$lint_status" -eq 0 ] || failed+=(lint)
[ "$fuzz_status" -eq 0 ] || failed+=("fuzz smoke")
[ "$ctest_status" -eq 0 ] || failed+=("host tests")
step "done"
# The test runner's closing lines last.
grep -E '^[0-9]+% tests passed|^The following tests FAILED|^[[:space:]]+[0-9]+ - ' "$logs/ctest.log" || true
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
