#!/usr/bin/env bash
# The main job on a terminal: scripts/run.sh (with the wexra-sim given) in a
# tmux pane; two lines typed; each must show on its own row as typed, and B's
# echo of it on the row below. Ctrl-C must end the run.
# Usage: terminal_test.sh WEXRA_SIM REPO. Exit 77 (skipped) without tmux.
set -euo pipefail
sim=$1
repo=$2
command -v tmux >/dev/null || { echo "tmux not installed"; exit 77; }

export TERM=xterm-256color
sock="wexra-term-test-$$"
t() { tmux -L "$sock" "$@"; }
work=$(mktemp -d)
cleanup() {
  t kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# After the job ends the pane stays (remain-on-exit) so its last rows can be read.
t -f /dev/null new-session -d -s main -x 120 -y 40 \
  "cd '$work' && WEXRA_SIM='$sim' bash '$repo/scripts/run.sh' --log run.jsonl"
t set-option -t main remain-on-exit on >/dev/null

pane() { t capture-pane -p -t main -S 0 -E 39; }

# Polls only to catch a hang: the checks are on what is on the screen.
wait_for() {
  local what=$1 want=$2 i
  for ((i = 0; i < 1200; i++)); do
    if [ "$(pane | grep -cxF -- "$what")" -ge "$want" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "timed out waiting for $want rows '$what'; the screen:"
  pane
  exit 1
}

wait_for " Start to work!" 2
t send-keys -t main -l "hello over the air"
wait_for "hello over the air" 1
t send-keys -t main Enter
wait_for "hello over the air" 2
t send-keys -t main -l "second line"
t send-keys -t main Enter
wait_for "second line" 2

# The rows from A's banner on: exactly these, in this order.
mapfile -t rows < <(pane | sed -n '/^ Start to work!$/,$p' | sed '/^$/d')
expected=(" Start to work!" " Start to work!" "hello over the air" "hello over the air"
          "second line" "second line")
if [ "${rows[*]:0:6}" != "${expected[*]}" ] || [ ${#rows[@]} -ne 6 ]; then
  echo "rows differ; expected:"
  printf '  |%s|\n' "${expected[@]}"
  echo "got:"
  printf '  |%s|\n' "${rows[@]}"
  exit 1
fi

t send-keys -t main C-c
wait_for_stop() {
  local i
  for ((i = 0; i < 600; i++)); do
    if pane | grep -q "^wexra-sim: stopped at"; then
      return 0
    fi
    sleep 0.1
  done
  echo "Ctrl-C did not end the run; the screen:"
  pane
  exit 1
}
wait_for_stop

# What the board got is what was typed, with the CR of Enter; the log is in
# the caller's directory.
grep -q '"board":"A","event":"uart_in","hex":"68656c6c6f206f76657220746865206169720d"' "$work/run.jsonl" \
  || { echo "A's input in the log is not the typed line"; grep uart_in "$work/run.jsonl"; exit 1; }
echo "terminal: two lines typed, each on its own row, each echoed on the row below"
