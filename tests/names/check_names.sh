#!/usr/bin/env bash
# Fails when a CTest name shows a parameter as raw bytes. Usage: check_names.sh BUILD_DIR
set -euo pipefail
list=$(ctest --test-dir "$1" -N)
grep -qE 'Total Tests: [1-9]' <<<"$list" || { echo "no tests listed in $1"; exit 1; }
if grep -E -- '-byte object <' <<<"$list"; then
  echo "these parameterised tests print their parameter's bytes; give its type a PrintTo"
  exit 1
fi
echo "$(grep -c 'GetParam()' <<<"$list") parameterised test names, all readable"
