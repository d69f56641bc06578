#!/usr/bin/env bash
# The main job. For now: build the target firmware and list what was built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset target >/dev/null
cmake --build --preset target -j "$(nproc)"
echo "built for the STM32F411CE:"
find build/target -maxdepth 2 \( -name '*.a' -o -name '*.elf' -o -name '*.hex' -o -name '*.bin' \) -printf '  %p (%s bytes)\n' | sort
