#!/usr/bin/env bash
# Static checks on our code: clang-tidy over every host-built source (with
# the host build's compile database) and cppcheck over the target build's.
# Expects both builds to be configured (scripts/test.sh does that first).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The start-up code is target-only: its host view is not compiled.
mapfile -t sources < <(git ls-files -co --exclude-standard -- 'firmware/**.cpp' 'platform/**.cpp' 'sim/**.cpp' \
  'tools/**.cpp' 'bench/**.cpp' 'tests/**.cpp' | grep -v '^firmware/startup/' | grep -v '/standin/' )
log=$(mktemp)
out=$(mktemp -d)
trap 'rm -rf "$log" "$out"' EXIT

# Files done of the total as batches finish: on one line on a terminal,
# every tenth or so otherwise (CI logs).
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

echo "lint: clang-tidy on ${#sources[@]} files, $jobs at a time"
printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -n 4 bash -c \
  'clang-tidy -p build/host --quiet --extra-arg=-Wno-unknown-warning-option "$@" >"$(mktemp -p "$0")" 2>&1; echo $#' "$out" \
  | progress clang-tidy "${#sources[@]}" || true
cat "$out"/* >"$log" 2>/dev/null || true
if grep -E '(error|warning): ' "$log" | grep -v 'warnings generated' >/dev/null; then
  grep -E -A3 '(error|warning): ' "$log" | grep -v 'warnings generated' | head -80
  echo "lint: clang-tidy found problems" >&2
  exit 1
fi
echo "clang-tidy: ${#sources[@]} files clean"

echo "lint: cppcheck on the target build's sources"
cppcheck --quiet -j "$jobs" --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
  --project=build/target/compile_commands.json
echo "cppcheck: target firmware clean"
