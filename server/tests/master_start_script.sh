#!/usr/bin/env bash
# kalvero-server as a master on the PostgreSQL and Redis of scripts/services:
# it starts, serves GET "/" and the WebSocket endpoint, preloads the cache when
# asked, and stops with the right message when Redis is unusable; a PostgreSQL
# that is down does not stop it.
#   master_start_script.sh KALVERO_SERVER MAKE_CITY_DB CITY_DESCRIPTION.json
set -euo pipefail
server_bin=$1
make_db=$2
city_description=$3
py=/usr/bin/python3

if [ -z "${KALVERO_TEST_PG_TEMPLATE:-}" ] || [ -z "${POSTGRES_PORT:-}" ]; then
  echo "SKIP: needs the servers of scripts/services"
  exit 77
fi
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  # The log lives in a fixed directory; this test reads it from a private one.
  echo "SKIP: needs a private mount namespace for the log directory"
  exit 77
fi

tmp=$(mktemp -d)
pid=
db=
redis_pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  [ -z "$redis_pid" ] || kill "$redis_pid" 2>/dev/null || true
  [ -z "$db" ] || psql_run -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- server output:" >&2; cat "$tmp"/*.log >&2 || true; exit 1; }

cd "$tmp"
export HOME=$tmp/home
mkdir -p "$HOME"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kalvero Test CA' 2>/dev/null
"$make_db" "$city_description" city.dat
free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

psql_run() { PGPASSWORD=$POSTGRES_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$POSTGRES_HOST" -p "$POSTGRES_PORT" -U "$POSTGRES_USER" "$@"; }
# A database of its own, from the web application's tables.
db=kalvero_master_start_$$
psql_run -d postgres -c "CREATE DATABASE $db TEMPLATE $KALVERO_TEST_PG_TEMPLATE" >/dev/null

# The status reset empties the Redis database it is given (FLUSHDB), so this test
# must not share one with tests that run at the same time.
redis_dir=$tmp/redis
mkdir -p "$redis_dir"
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$redis_dir" --daemonize yes \
  --pidfile "$redis_dir/pid" --logfile "$redis_dir/log" >/dev/null
redis_url=redis://127.0.0.1:$redis_port
for _ in $(seq 50); do redis-cli -p "$redis_port" PING >/dev/null 2>&1 && break; sleep 0.1; done
redis_pid=$(cat "$redis_dir/pid")

# write_config NAME PORT REDIS_URL [DB_PORT] [EXTRA...]
write_config() {
  local name=$1 port=$2 redis=$3 db_port=${4:-$POSTGRES_PORT}
  shift 4 || shift $#
  {
    echo "db_host = \"$POSTGRES_HOST\""
    echo "db_port = $db_port"
    echo "db_name = \"$db\""
    echo "db_user = \"$POSTGRES_USER\""
    echo "db_pass = \"$POSTGRES_PASSWORD\""
    echo "redis_server = \"$redis\""
    echo "ca_key = \"$tmp/ca.key\""
    echo "ca_cert = \"$tmp/ca.pem\""
    echo "geoip_db = \"$tmp/city.dat\""
    echo 'log_level = "debug"'
    for line in "$@"; do echo "$line"; done
    echo '[[server]]'
    echo "listen = \"127.0.0.1:$port\""
  } > "$name"
}

# run_server CONFIG LOG: in the background with a private log directory.
run_server() {
  unshare -m sh -c 'mount -t tmpfs kalvero-test-log /var/log && mkdir -p /var/log/kalvero && exec "$0" -C "$1"' \
    "$server_bin" "$1" >"$2" 2>&1 &
  pid=$!
}
stop_server() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=; }
wait_ready() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    kill -0 "$pid" 2>/dev/null || fail "server ended early"
    sleep 0.1
  done
  fail "server did not answer"
}

redis() { redis-cli -u "$redis_url" "$@"; }

# 1. A master with its stores: the routes, the WebSocket endpoint, the reset.
redis SET stale-key 1 >/dev/null
port=$(free_port)
write_config master.toml "$port" "$redis_url"
run_server master.toml master.log
wait_ready "$port"
[ "$(curl -s "http://127.0.0.1:$port/")" = "OK" ] || fail "GET / is not OK"
"$py" - "$port" <<'PY' || fail "WebSocket upgrade or ping failed"
import asyncio, sys, websockets
async def main():
    async with websockets.connect(f"ws://127.0.0.1:{sys.argv[1]}/v1/", open_timeout=5) as ws:
        pong = await ws.ping(b"x")
        await asyncio.wait_for(pong, 5)
asyncio.run(main())
PY
grep -q 'Start in master mode with cached database' master.log || fail "no master mode line"
[ -z "$(redis GET stale-key)" ] || fail "the status reset left Redis as it was"
! grep -q "$POSTGRES_PASSWORD" master.log || fail "the database password reached the output"
stop_server

# 2. The preload copies every peer row into Redis; keep_statuses keeps it there.
psql_run -d "$db" >/dev/null <<SQL
INSERT INTO peers_server (server_id, addr, uuid, platform, hostname, username, version, uname, secret, status, free_tier, created)
SELECT 'peer' || n, '10.0.0.1:' || n, 'uuid' || n, 'Linux', 'h' || n, 'u', '1.0', '', '', 'offline', false, now()
FROM generate_series(1, 2500) AS n;
SQL
port=$(free_port)
write_config preload.toml "$port" "$redis_url" "$POSTGRES_PORT" "cache_preload = true" "keep_statuses = true"
run_server preload.toml preload.log
wait_ready "$port"
grep -q 'Loading servers from database...' preload.log || fail "no preload start line"
grep -q 'Saving 2500 servers to cache' preload.log || fail "no preload count line"
grep -q 'Cache updated' preload.log || fail "no preload end line"
[ "$(redis --scan --pattern 'server:*' | wc -l)" = 2500 ] || fail "the preload did not store every peer"
redis GET server:peer17 | grep -q '"hostname":"h17"' || fail "a preloaded record is not the peer's"
stop_server

# 3. Redis unusable: a refused URL, then one where nothing listens.
write_config bad-url.toml "$(free_port)" "http://127.0.0.1:1"
status=0; timeout 20 unshare -m sh -c 'mount -t tmpfs t /var/log && mkdir -p /var/log/kalvero && exec "$0" -C "$1"' \
  "$server_bin" bad-url.toml >bad-url.log 2>&1 || status=$?
[ "$status" = 101 ] || fail "a bad Redis URL ended with $status, not 101"
grep -q "Can't connect to redis: " bad-url.log || fail "no message for a bad Redis URL"

write_config no-redis.toml "$(free_port)" "redis://127.0.0.1:$(free_port)"
status=0; timeout 60 unshare -m sh -c 'mount -t tmpfs t /var/log && mkdir -p /var/log/kalvero && exec "$0" -C "$1"' \
  "$server_bin" no-redis.toml >no-redis.log 2>&1 || status=$?
[ "$status" = 101 ] || fail "an absent Redis ended with $status, not 101"
grep -q "Get Redis pubsub: " no-redis.log || fail "no message for an absent Redis"
! grep -q "Start listener" no-redis.log || fail "a listener started without Redis"

# 4. PostgreSQL down without the preload: the server runs, the reset fails.
port=$(free_port)
write_config no-db.toml "$port" "$redis_url" "$(free_port)"
run_server no-db.toml no-db.log
wait_ready "$port"
grep -q "Can't reset statuses: " no-db.log || fail "the failed reset was not logged"
stop_server
echo PASS
