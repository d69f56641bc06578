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
trap 'rm -f "$log"' EXIT
printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -n 4 clang-tidy -p build/host --quiet \
  --extra-arg=-Wno-unknown-warning-option >"$log" 2>&1 || true
if grep -E '(error|warning): ' "$log" | grep -v 'warnings generated' >/dev/null; then
  grep -E -A3 '(error|warning): ' "$log" | grep -v 'warnings generated' | head -80
  echo "lint: clang-tidy found problems" >&2
  exit 1
fi
echo "clang-tidy: ${#sources[@]} files clean"

cppcheck --quiet -j "$jobs" --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
  --project=build/target/compile_commands.json
echo "cppcheck: target firmware clean"
