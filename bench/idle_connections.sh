#!/usr/bin/env bash
# Resident memory of the server per idle connection, against nginx holding
# idle keep-alive connections, on the same machine in the same run.
#
# For each kind -- an upgraded WebSocket that sends nothing ("upgraded"), one
# that has sent a RegisterPeer ("registered"), and an HTTP keep-alive
# connection to nginx after one GET ("nginx") -- a fresh server is started,
# FIRST connections are opened and its resident set read, then TOTAL-FIRST
# more and the resident set read again: bytes per connection = the growth /
# (TOTAL-FIRST), so that what the process allocates once does not count.
# Repetitions interleave the kinds (the order turns each time); the medians
# and the median of the per-repetition ratios ours / nginx are printed.
# Usage: bench/idle_connections.sh [BUILD_DIR] [REPS]
#   env: CONNECTIONS=10000 (TOTAL-FIRST), FIRST=1000, KALVERO_WORKER_THREADS=4
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
reps=${2:-3}
more=${CONNECTIONS:-10000}
first=${FIRST:-1000}
total=$((first + more))
export KALVERO_WORKER_THREADS=${KALVERO_WORKER_THREADS:-4}
bench=$build/bench/peer_bench
work=$(mktemp -d)
pids=()
stop_all() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; pids=(); }
trap 'stop_all; rm -rf "$work"' EXIT
# Each side holds TOTAL sockets.
ulimit -n $((total + 1000)) 2>/dev/null || { echo "need ulimit -n $((total + 1000))" >&2; exit 1; }

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rss_bytes() { awk '/^VmRSS:/ { print $2 * 1024 }' "/proc/$1/status"; }
wait_port() { for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# One measurement: starts the server of kind $1, prints its bytes per connection.
measure() {
  local kind=$1 port server measured hold_kind
  port=$(free_port)
  if [ "$kind" = nginx ]; then
    cat > "$work/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile $((total + 1000));
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections $((total + 100)); }
http {
  access_log off;
  keepalive_timeout 3600s;
  keepalive_requests 1000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$port backlog=4096; location = / { default_type ""; return 200 "OK"; } }
}
CONF
    nginx -c "$work/nginx.conf" -p "$work" & server=$!
    hold_kind=http
  else
    "$bench" serve "$port" > "$work/ours.log" 2>&1 & server=$!
    hold_kind=$kind
  fi
  pids+=("$server")
  wait_port "$port" || { echo "$kind: server does not listen" >&2; exit 1; }
  measured=$server
  if [ "$kind" = nginx ]; then measured=$(pgrep -P "$server" | head -n 1); fi

  coproc HOLD { "$bench" hold "$port" "$hold_kind" "$first" "$total"; }
  local line before after
  read -r line <&"${HOLD[0]}"; [ "$line" = "ready $first" ] || { echo "$kind: client: $line" >&2; exit 1; }
  sleep 1; before=$(rss_bytes "$measured")
  echo >&"${HOLD[1]}"
  read -r line <&"${HOLD[0]}"; [ "$line" = "ready $total" ] || { echo "$kind: client: $line" >&2; exit 1; }
  sleep 1; after=$(rss_bytes "$measured")
  exec {HOLD[1]}>&-
  wait "$HOLD_PID" 2>/dev/null || true
  stop_all
  echo $(( (after - before) / more ))
}

kinds=(upgraded registered nginx)
for f in "${kinds[@]}" ratio_upgraded ratio_registered; do : > "$work/$f"; done
for rep in $(seq "$reps"); do
  # Turn the order every repetition, so that drift favours no kind.
  order=("${kinds[@]:$(( (rep - 1) % 3 ))}" "${kinds[@]:0:$(( (rep - 1) % 3 ))}")
  declare -A got=()
  for kind in "${order[@]}"; do got[$kind]=$(measure "$kind"); done
  echo "rep $rep: upgraded ${got[upgraded]} B, registered ${got[registered]} B, nginx ${got[nginx]} B per connection"
  for kind in "${kinds[@]}"; do echo "${got[$kind]}" >> "$work/$kind"; done
  awk -v a="${got[upgraded]}" -v b="${got[nginx]}" 'BEGIN { printf "%.2f\n", a / b }' >> "$work/ratio_upgraded"
  awk -v a="${got[registered]}" -v b="${got[nginx]}" 'BEGIN { printf "%.2f\n", a / b }' >> "$work/ratio_registered"
done
echo "bytes per idle connection, median of $reps, $more connections over $first:"
echo "  upgraded WebSocket:      $(median < "$work/upgraded")"
echo "  registered peer:         $(median < "$work/registered")"
echo "  nginx idle keep-alive:   $(median < "$work/nginx")"
echo "median ratio upgraded / nginx:   $(median < "$work/ratio_upgraded")"
echo "median ratio registered / nginx: $(median < "$work/ratio_registered")"
