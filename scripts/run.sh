#!/usr/bin/env bash
# The main job: two virtual wexra-bridge boards on the simulated 433 MHz air.
# Board A is on this terminal, board B echoes what it receives back over the
# air. Type a line: it shows as you type and goes to A on Enter; A sends it
# (after 25 ms of quiet line) to B, B writes it out and, echoing, sends it
# back, and it appears on the row below. Ctrl-C ends the run. Both banners
# " Start to work!" come first (B's crosses the air too).
#
# Works with stdin not a terminal as well: `echo hello | bash scripts/run.sh`
# sends the piped bytes and stops once everything is quiet again.
# Arguments go to wexra-sim as they are (its defaults are this job: --boards 2,
# --uart A=stdio, --uart B=echo; yours win, e.g. --boards 3 or --uart B=pty),
# and paths in them are taken from the directory you run this from.
# WEXRA_SIM=/path/to/wexra-sim runs that program instead of building one.
set -euo pipefail
caller=$PWD
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

# The build's progress on one line of the terminal (ninja's [done/total]);
# the whole output goes to the log named.
build() {
  local preset=$1 log=$2
  if [ ! -f "build/$preset/build.ninja" ]; then
    echo "run.sh: configuring the $preset build" >&2
  fi
  cmake --preset "$preset" >"$log" 2>&1 || return 1
  set +e
  cmake --build --preset "$preset" --target wexra-sim wexra_firmware_image -j "$(nproc)" 2>&1 \
    | tee -a "$log" | awk -v tty="$([ -t 2 ] && echo 1 || echo 0)" -v preset="$preset" '
        /^\[[0-9]+\/[0-9]+\]/ {
          split(substr($1, 2, length($1) - 2), p, "/")
          if (p[1] == 0) { next }  # the glob re-check of a build with nothing to do
          if (tty) { printf "\rrun.sh: building %s [%d/%d]", preset, p[1], p[2] > "/dev/stderr" }
          else if (p[1] == 1 || p[1] == p[2] || p[1] % 20 == 0) {
            printf "run.sh: building %s [%d/%d]\n", preset, p[1], p[2] > "/dev/stderr" }
          shown = 1
          fflush("/dev/stderr")
        }
        END { if (shown && tty) printf "\n" > "/dev/stderr" }'
  local rc=${PIPESTATUS[0]}
  set -e
  return "$rc"
}

if [ -n "${WEXRA_SIM:-}" ]; then
  sim=$WEXRA_SIM
else
  bash scripts/setup.sh main >&2  # stdout may be the log (--log -)
  preset=host-release
  mkdir -p build
  if ! build "$preset" build/run-build.log; then
    # The sanitizer build is slower but the same program: better than nothing.
    echo "run.sh: the $preset build failed (see build/run-build.log); using the host preset" >&2
    preset=host
    build "$preset" build/run-build-host.log
  fi
  sim="$repo/build/$preset/sim/app/wexra-sim"
fi
if [ -t 0 ]; then
  echo "wexra-sim: board A on this terminal, board B echoing over the air; type a line, Ctrl-C ends." >&2
fi
cd "$caller"
exec "$sim" "$@"
