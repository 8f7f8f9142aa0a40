#!/usr/bin/env bash
# kalvero-server as a slave whose master is absent: it starts, serves its
# HTTP routes and WebSocket endpoint, logs its options without secrets, and
# keeps trying to reach the master.
#   slave_start_script.sh KALVERO_SERVER MAKE_CITY_DB CITY_DESCRIPTION.json
set -euo pipefail
server_bin=$1
make_db=$2
city_description=$3
py=/usr/bin/python3

tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- server output:" >&2; cat "$tmp/out.log" >&2 || true; exit 1; }

cd "$tmp"
# The server keeps a per-user configuration file under HOME.
export HOME=$tmp/home
mkdir -p "$HOME"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kalvero Test CA' 2>/dev/null
"$make_db" "$city_description" city.dat
mkdir -p webroot/.well-known/acme-challenge
free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
master_port=$(free_port)  # nothing listens there

cat > config.toml <<CONF
db_pass = "db-secret-pass-7"
api_key = "api-secret-key-7"
ca_key = "$tmp/ca.key"
ca_cert = "$tmp/ca.pem"
geoip_db = "$tmp/city.dat"
log_level = "debug"

[[server]]
listen = "127.0.0.1:$port"
webroot = "$tmp/webroot"

[master]
url = "wss://127.0.0.1:$master_port"
CONF

# The log file lives in a fixed directory; where we may, give the server a
# private one so that its log can be read (it copies each line to stdout).
with_log=0
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  with_log=1
  unshare -m sh -c 'mount -t tmpfs kalvero-test-log /var/log && mkdir -p /var/log/kalvero && exec "$0" -C "$1"' \
    "$server_bin" config.toml >out.log 2>&1 &
else
  "$server_bin" -C config.toml >out.log 2>&1 &
fi
pid=$!

for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$pid" 2>/dev/null || fail "server ended early"
  sleep 0.1
done

[ "$(curl -s "http://127.0.0.1:$port/")" = "OK" ] || fail "GET / is not OK"
curl -s "http://127.0.0.1:$port/root.pem" | cmp -s - ca.pem || fail "/root.pem is not the CA certificate"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/nothing")" = 404 ] || fail "no 404"

"$py" - "$port" <<'PY' || fail "WebSocket upgrade or ping failed"
import asyncio, sys, websockets
async def main():
    async with websockets.connect(f"ws://127.0.0.1:{sys.argv[1]}/v1/", open_timeout=5) as ws:
        pong = await ws.ping(b"x")
        await asyncio.wait_for(pong, 5)
asyncio.run(main())
PY

if [ "$with_log" = 1 ]; then
  # Each attempt logs one error; the second comes about 5 seconds after the first.
  for _ in $(seq 150); do
    [ "$(grep -c 'MasterServer error: ' out.log || true)" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(grep -c 'MasterServer error: ' out.log || true)" -ge 2 ] || fail "the master was not tried again"
  grep -q 'Server started with: ' out.log || fail "options not logged"
  grep -q 'Start in slave mode' out.log || fail "no slave mode line"
  grep -q "Start listener on 127.0.0.1:$port" out.log || fail "no listener line"
  grep -q 'MASKED' out.log || fail "secrets not shown as MASKED"
fi
! grep -q 'db-secret-pass-7\|api-secret-key-7' out.log || fail "a secret reached the output"
kill -0 "$pid" 2>/dev/null || fail "server ended"

echo PASS
