#!/usr/bin/env bash
# The whole test suite: both builds with warnings as errors, the format
# check, every host test, and the target image's size and stack report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

echo "== format"
bash scripts/check-format.sh

echo "== target build (arm-none-eabi, warnings are errors)"
cmake --preset target >/dev/null
cmake --build --preset target -j "$jobs"
for r in build/target/*.report.txt; do
  [ -f "$r" ] && cat "$r"
done

echo "== host build (virtual board and tests, ASan + UBSan, warnings are errors)"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"

echo "== lint (clang-tidy, cppcheck)"
bash scripts/lint.sh

echo "== host tests"
ctest --preset host -j "$jobs"

echo "== fuzz smoke (libFuzzer, clang-14, ASan + UBSan: the three targets side by side, 45 s)"
# Its own build (build/fuzz) and scratch corpora: independent of the steps above.
bash fuzz/run.sh --seconds 45 chip uart air
