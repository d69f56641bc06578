#!/usr/bin/env bash
# Bytes a board loses are shown where its user looks: a line of 1,600
# characters typed into A (on this terminal, through tmux) goes to the board in
# one run over an air that loses half the frames, so that the link, sending
# each part again until B has it, carries less than the line brings and A's
# UART receiver has to drop some; one note must show, with every byte the log
# counts as lost (receiver full, overruns), and the row typed stays whole. Usage: drop_note_test.sh WEXRA_SIM. Exit 77 (skipped) without tmux.
set -euo pipefail
sim=$1
command -v tmux >/dev/null || { echo "tmux not installed"; exit 77; }

export TERM=xterm-256color
sock="wexra-drop-test-$$"
t() { tmux -L "$sock" "$@"; }
work=$(mktemp -d)
cleanup() {
  t kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

t -f /dev/null new-session -d -s main -x 200 -y 50 \
  "cd '$work' && '$sim' --uart B=none --loss 0.5 --log run.jsonl"
t set-option -t main remain-on-exit on >/dev/null
pane() { t capture-pane -p -J -t main -S - -E -; }

wait_for() {  # a row matching the extended regex $1, polled only to catch a hang
  local i
  for ((i = 0; i < 1200; i++)); do
    if pane | grep -qE -- "$1"; then
      return 0
    fi
    sleep 0.1
  done
  echo "timed out waiting for a row like '$1'; the screen:"
  pane
  exit 1
}

wait_for '^ Start to work!$'
line=$(head -c 1600 /dev/zero | tr '\0' 'x')
t send-keys -t main -l "$line"
wait_for "^x{1600}\$"
t send-keys -t main Enter
wait_for '^\[wexra-sim: A lost [0-9]+ input bytes'
sleep 1.5  # long enough for a second note, should the drops be noted twice
t send-keys -t main C-c
wait_for '^wexra-sim: stopped at'

notes=$(pane | grep -cE '^\[wexra-sim: A lost ' || true)
[ "$notes" -eq 1 ] || { echo "expected one note, got $notes:"; pane; exit 1; }
shown=$(pane | sed -nE 's/^\[wexra-sim: A lost ([0-9]+) input bytes.*/\1/p')
# Every byte the log counts as lost: the receiver's drops and the overruns.
logged=$(grep '"board":"A","event":"uart_error"' "$work/run.jsonl" | awk '
  /"kind":"dropped"/ { match($0, /"n":[0-9]+/); n += substr($0, RSTART + 4, RLENGTH - 4) }
  /"kind":"overrun"/ { n += 1 }
  END { print n + 0 }')
[ "$logged" -gt 0 ] || { echo "nothing lost in the log: the test sends too little"; exit 1; }
[ "$shown" -eq "$logged" ] || { echo "the note says $shown bytes, the log $logged"; exit 1; }
pane | grep -E "wexra-sim" >&2 || true
echo "drop note: one note, $shown bytes, as the log counts them"
