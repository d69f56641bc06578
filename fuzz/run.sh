#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`) and runs them side by side.
#
#   bash fuzz/run.sh [--seconds S] [--jobs N] [--seed R] [TARGET...]
#
# TARGET: chip, uart, air (default: all three). Each runs for S seconds
# (default 45) with N worker processes (default 1), from libFuzzer's random
# seed R (default: a new one each run; the test command's smoke gives 1, so
# that a run there starts down the same path every time), on a scratch corpus that
# starts from the seeds in fuzz/corpus/TARGET; the seeds in the repository
# are never written. Failing inputs are kept in build/fuzz/artifacts/TARGET.
# Prints each target's inputs run and inputs per second; fails if any target
# found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=45
jobs=1
seed=
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    chip|uart|air) targets+=("$1"); shift ;;
    *) echo "fuzz/run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(chip uart air)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

# Longest input per target: a chip conversation of a few kB; a UART input of
# some 380 bytes with its pauses; eight frames of up to 71 bytes.
declare -A max_len=([chip]=4096 [uart]=512 [air]=640)

root=$(pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t/corpus" "build/fuzz/artifacts/$t"
  args=(-max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=60 -print_final_stats=1
        -artifact_prefix="$root/build/fuzz/artifacts/$t/" "$scratch/$t/corpus" "$root/fuzz/corpus/$t")
  if [ -n "$seed" ]; then
    args=(-seed="$seed" "${args[@]}")
  fi
  if [ "$jobs" -gt 1 ]; then
    args=(-jobs="$jobs" -workers="$jobs" "${args[@]}")
  fi
  # Workers write their logs (fuzz-N.log) where they run.
  (cd "$scratch/$t" && "$root/build/fuzz/fuzz/wexra_fuzz_$t" "${args[@]}" >"$scratch/$t/main.log" 2>&1) &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    result=clean
  else
    result=FAILED
    status=1
  fi
  # With workers, each one's final stats are in its fuzz-N.log, and libFuzzer
  # copies every finished worker's log into main.log too: count the workers'.
  if [ "$jobs" -gt 1 ]; then
    logs=("$scratch/$t"/fuzz-*.log)
  else
    logs=("$scratch/$t/main.log")
  fi
  runs=$(cat "${logs[@]}" | sed -n 's/^stat::number_of_executed_units: *//p' |
         awk '{ s += $1 } END { print s + 0 }')
  echo "fuzz $t: $result, $runs inputs in $seconds s ($(( runs / seconds )) inputs/s)"
  if [ "$result" = FAILED ]; then
    grep -h -E "check failed|ERROR: |SUMMARY|Test unit written" "$scratch/$t"/*.log | head -20
  fi
done
exit $status
