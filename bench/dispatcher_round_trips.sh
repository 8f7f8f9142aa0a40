#!/usr/bin/env bash
# Round trips per second of a small request (a RegisterPeer, ~60 bytes)
# through the connection task and the dispatcher, against a bare Beast
# WebSocket echo server on one thread, on the same machine in the same run.
# Ours: `peer_bench serve` (the HTTP front end, the upgrade and the connection
# task as kalvero-server wires them) with KALVERO_WORKER_THREADS=1. The same
# client drives both: CONNECTIONS WebSockets on two threads, one request in
# flight on each. Repetitions interleave (ours, echo, echo, ours, ...); prints
# the medians and the median of the per-repetition ratios ours / echo.
#
# ANSWER=pong (default): no handler answers a RegisterPeer yet, so each
# request is followed by a Ping, and the Pong ends the round trip: the
# connection task's reader takes the Ping only after the loop took the
# request, which it handles before it waits again. ANSWER=message once the
# dispatcher answers the request itself.
# Usage: bench/dispatcher_round_trips.sh [BUILD_DIR] [SECONDS] [REPS]
#   env: CONNECTIONS=32, ANSWER=pong
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
secs=${2:-5}
reps=${3:-5}
connections=${CONNECTIONS:-32}
answer=${ANSWER:-pong}
bench=$build/bench/peer_bench
work=$(mktemp -d)
pids=()
stop_all() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; pids=(); }
trap 'stop_all; rm -rf "$work"' EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wait_port() { for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

ours=$(free_port); theirs=$(free_port)
KALVERO_WORKER_THREADS=1 "$bench" serve "$ours" > "$work/ours.log" 2>&1 & pids+=($!)
"$bench" echo "$theirs" > "$work/echo.log" 2>&1 & pids+=($!)
wait_port "$ours" && wait_port "$theirs" || { echo "a server does not listen" >&2; exit 1; }

: > "$work/ours"; : > "$work/theirs"; : > "$work/ratio"
for rep in $(seq "$reps"); do
  if [ $((rep % 2)) = 1 ]; then
    a=$("$bench" round-trips "$ours" "$answer" "$connections" "$secs")
    b=$("$bench" round-trips "$theirs" message "$connections" "$secs")
  else
    b=$("$bench" round-trips "$theirs" message "$connections" "$secs")
    a=$("$bench" round-trips "$ours" "$answer" "$connections" "$secs")
  fi
  echo "rep $rep: dispatcher $a/s, echo $b/s"
  echo "$a" >> "$work/ours"; echo "$b" >> "$work/theirs"
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f\n", a / b }' >> "$work/ratio"
done
echo "round trips/s, median of $reps ($connections connections, answer: $answer):"
echo "  dispatcher: $(median < "$work/ours")"
echo "  Beast echo: $(median < "$work/theirs")"
echo "median ratio dispatcher / echo: $(median < "$work/ratio")"
