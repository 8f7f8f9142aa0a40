#!/usr/bin/env bash
# GET "/" throughput of our HTTP front end against nginx answering the same
# "OK" on the same machine, in the same run, while 200 idle connections are
# held open to each. Prints requests per second of both and their ratio.
# Usage: bench/http_vs_nginx.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
secs=${2:-5}
threads=4
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours=$(free_port); theirs=$(free_port)

cat > "$work/nginx.conf" <<CONF
worker_processes $threads;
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
"$build/bench/http_server_bench" "$ours" "$threads" & pids+=($!)

for port in $ours $theirs; do
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
done

# 200 idle connections to each server for the whole run.
/usr/bin/python3 - "$ours" "$theirs" <<'PY' & pids+=($!)
import socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(p))) for p in sys.argv[1:] for _ in range(200)]
time.sleep(3600)
PY
sleep 1

rps() { wrk -t "$threads" -c 64 -d "${secs}s" "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'; }
r_ours=$(rps "$ours")
r_theirs=$(rps "$theirs")
echo "kalvero http front end: $r_ours req/s"
echo "nginx:                  $r_theirs req/s"
awk -v a="$r_ours" -v b="$r_theirs" 'BEGIN { printf "ratio (ours / nginx):   %.2f\n", a / b }'
