#!/usr/bin/env bash
# The main job: two virtual wexra-bridge boards on the simulated 433 MHz air.
# Board A is on this terminal, board B echoes what it receives back over the
# air. Type a line: A sends it (after 25 ms of quiet line) to B, B writes it
# out and, echoing, sends it back, and it appears here. Ctrl-C ends the run.
# Both banners " Start to work!" come first (B's crosses the air too).
#
# Works with stdin not a terminal as well: `echo hello | bash scripts/run.sh`
# sends the piped bytes and stops once everything is quiet again.
# Extra arguments go to wexra-sim (see README.md), e.g. --uart B=pty.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
preset=host-release
cmake --preset "$preset" >/dev/null
if ! cmake --build --preset "$preset" --target wexra-sim wexra_firmware_image -j "$(nproc)" >build/run-build.log 2>&1; then
  # The sanitizer build is slower but the same program: better than nothing.
  echo "run.sh: the $preset build failed (see build/run-build.log); using the host preset" >&2
  preset=host
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target wexra-sim wexra_firmware_image -j "$(nproc)" >/dev/null
fi
if [ -t 0 ]; then
  echo "wexra-sim: board A on this terminal, board B echoing over the air; type a line, Ctrl-C ends." >&2
fi
exec "build/$preset/sim/app/wexra-sim" --boards 2 --uart A=stdio --uart B=echo "$@"
