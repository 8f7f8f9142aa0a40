#!/usr/bin/env bash
# GET "/" throughput of our HTTP front end against nginx answering the same
# "OK" on the same machine, in the same run. Each server runs N workers
# (nginx: worker_processes N; ours: KALVERO_WORKER_THREADS=N), for N=4 and
# N=all cores. Repetitions interleave (ours, nginx, nginx, ours, ...), while
# IDLE idle connections are held open to each; prints the median req/s of
# both and the median of the per-repetition ratios. It also prints the CPU
# time (user and system, from /proc) each server spent per request: on a
# machine shared with other work, req/s follows the scheduler, CPU per
# request does not.
# Usage: bench/http_vs_nginx.sh [BUILD_DIR] [SECONDS] [REPS]
#   env: WORKERS="4 15" (default "4 $(nproc)"), CONNECTIONS=100, IDLE=200, WRK_THREADS=4
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
secs=${2:-5}
reps=${3:-5}
workers_list=${WORKERS:-"4 $(nproc)"}
connections=${CONNECTIONS:-100}
idle=${IDLE:-200}
wrk_threads=${WRK_THREADS:-4}
work=$(mktemp -d)
pids=()
stop_all() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; pids=(); }
trap 'stop_all; rm -rf "$work"' EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
tck=$(getconf CLK_TCK)
# Clock ticks of user and system time of the given processes, all threads.
cpu_ticks() { for p in "$@"; do awk '{ print $14 + $15 }' "/proc/$p/stat"; done | awk '{ s += $1 } END { print s }'; }
# One wrk run against port $1 while measuring processes $2...: "req/s CPU-µs-per-request".
measure() {
  local port=$1; shift
  local before after out
  before=$(cpu_ticks "$@")
  out=$(wrk -t "$wrk_threads" -c "$connections" -d "${secs}s" "http://127.0.0.1:$port/")
  after=$(cpu_ticks "$@")
  awk -v b="$before" -v a="$after" -v t="$tck" '/requests in/ { n = $1 } /Requests\/sec/ { r = $2 }
    END { printf "%s %.2f\n", r, (a - b) * 1e6 / t / n }' <<< "$out"
}

for n in $workers_list; do
  ours=$(free_port); theirs=$(free_port)
  cat > "$work/nginx.conf" <<CONF
worker_processes $n;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$theirs; location = / { default_type ""; return 200 "OK"; } }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" & pids+=($!)
  KALVERO_WORKER_THREADS=$n "$build/bench/http_server_bench" "$ours" > "$work/ours.log" 2>&1 & pids+=($!)
  ours_pid=$!
  for port in $ours $theirs; do
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
    [ "$(curl -s "http://127.0.0.1:$port/")" = OK ] || { echo "server on port $port does not answer OK" >&2; exit 1; }
  done
  if [ "$idle" -gt 0 ]; then
    /usr/bin/python3 - "$idle" "$ours" "$theirs" <<'PY' & pids+=($!)
import socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(p))) for p in sys.argv[2:] for _ in range(int(sys.argv[1]))]
time.sleep(3600)
PY
    sleep 1
  fi

  nginx_workers=$(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')

  for f in ours theirs ratio ours_cpu theirs_cpu cpu_ratio; do : > "$work/$f"; done
  for rep in $(seq "$reps"); do
    # Alternate which server goes first, so that drift favours neither.
    if [ $((rep % 2)) = 1 ]; then
      a=$(measure "$ours" "$ours_pid"); b=$(measure "$theirs" $nginx_workers)
    else
      b=$(measure "$theirs" $nginx_workers); a=$(measure "$ours" "$ours_pid")
    fi
    read -r a_rps a_cpu <<< "$a"; read -r b_rps b_cpu <<< "$b"
    echo "$a_rps" >> "$work/ours"; echo "$b_rps" >> "$work/theirs"
    echo "$a_cpu" >> "$work/ours_cpu"; echo "$b_cpu" >> "$work/theirs_cpu"
    awk -v a="$a_rps" -v b="$b_rps" 'BEGIN { printf "%.4f\n", a / b }' >> "$work/ratio"
    awk -v a="$a_cpu" -v b="$b_cpu" 'BEGIN { printf "%.4f\n", b / a }' >> "$work/cpu_ratio"
    echo "  N=$n rep $rep: ours $a_rps req/s ($a_cpu us CPU/req), nginx $b_rps req/s ($b_cpu us CPU/req)" >&2
  done
  echo "N=$n workers ($reps x ${secs}s, wrk -t$wrk_threads -c$connections, $idle idle connections each)"
  echo "  kalvero http front end: $(median < "$work/ours") req/s (median)"
  echo "  nginx:                  $(median < "$work/theirs") req/s (median)"
  echo "  ratio (ours / nginx):   $(median < "$work/ratio") (median of per-repetition ratios)"
  echo "  CPU per request:        ours $(median < "$work/ours_cpu") us, nginx $(median < "$work/theirs_cpu") us;" \
       "efficiency (nginx / ours) $(median < "$work/cpu_ratio")"
  stop_all
done
