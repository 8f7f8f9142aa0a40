# Sourced by bench/registrations.sh and bench/soak.sh: kalvero-server as a
# master on a PostgreSQL and a Redis of this run's own (scripts/services), as
# server/tests/master_start_script.sh runs it. The caller sets root, build
# and work (a fresh directory) before sourcing, and calls ms_stop_all on exit.
# Needs root: each server gets a private /var/log (a mount namespace).

server_bin=$build/server/kalvero-server
make_city_db=$build/libs/geolocate/tests/geolocate_make_db
[[ -x $server_bin ]] || { echo "build $server_bin first" >&2; exit 2; }
[[ -x $make_city_db ]] || { echo "build $make_city_db first (target geolocate_make_db)" >&2; exit 2; }
if [[ $(id -u) != 0 ]] || ! unshare -m true 2>/dev/null; then
    echo "needs root for a private mount namespace (the server's log directory)" >&2
    exit 2
fi

ms_pids=()
ms_services=$work/services

ms_free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ms_median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms_rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
ms_psql() { PGPASSWORD=$POSTGRES_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$POSTGRES_HOST" -p "$POSTGRES_PORT" -U "$POSTGRES_USER" "$@"; }
ms_sql() { ms_psql -d "$ms_db" -At -c "$1"; }

# PostgreSQL and Redis of this run; a database from the web application's
# tables in which every peer may serve (DEFAULT_PEER_GROUP 2, the default,
# holds "peers.can_connect_to_server") and one rule lets every peer connect
# to every other; the CA and the city database the server needs.
ms_start_services() {
    chmod 755 "$work"  # PostgreSQL runs as an unprivileged user
    "$root/scripts/services" start "$ms_services" >/dev/null
    set -a
    # shellcheck source=/dev/null
    . "$ms_services/env"
    set +a
    ms_db=kalvero_bench_$$
    ms_psql -d postgres -c "CREATE DATABASE $ms_db TEMPLATE $KALVERO_TEST_PG_TEMPLATE" >/dev/null
    ms_psql -d "$ms_db" >/dev/null <<'SQL'
INSERT INTO django_content_type (id, app_label) VALUES (1, 'peers');
INSERT INTO auth_permission (id, content_type_id, codename) VALUES (1, 1, 'can_connect_to_server');
INSERT INTO auth_group_permissions (group_id, permission_id) VALUES (2, 1);
INSERT INTO peers_acl (is_active, is_from_all, is_to_all) VALUES (true, true, true);
SQL
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
        -subj '/CN=Kalvero Bench CA' 2>/dev/null
    "$make_city_db" "$root/libs/geolocate/tests/data/sample.json" "$work/city.dat" >/dev/null
}

# ms_write_config FILE PORT [EXTRA_LINE...]
ms_write_config() {
    local file=$1 port=$2
    shift 2
    {
        echo "db_host = \"$POSTGRES_HOST\""
        echo "db_port = $POSTGRES_PORT"
        echo "db_name = \"$ms_db\""
        echo "db_user = \"$POSTGRES_USER\""
        echo "db_pass = \"$POSTGRES_PASSWORD\""
        echo "redis_server = \"$REDIS_URL\""
        echo "ca_key = \"$work/ca.key\""
        echo "ca_cert = \"$work/ca.pem\""
        echo "geoip_db = \"$work/city.dat\""
        echo "log_level = \"${SERVER_LOG_LEVEL:-info}\""
        for line in "$@"; do echo "$line"; done
        echo '[[server]]'
        echo "listen = \"127.0.0.1:$port\""
    } >"$file"
}

# ms_run_server CONFIG OUTPUT PORT: starts it, waits until it answers GET "/",
# and leaves its pid in ms_pid. Its /var/log is OUTPUT.d (a bind mount in a
# namespace of its own), so its log file stays for the caller to read; what
# it prints goes to OUTPUT.
ms_run_server() {
    local config=$1 output=$2 port=$3
    mkdir -p "$output.d/kalvero"
    unshare -m sh -c 'mount --bind "$2" /var/log && exec "$0" -C "$1"' \
        "$server_bin" "$config" "$output.d" >"$output" 2>&1 &
    ms_pid=$!
    ms_pids+=("$ms_pid")
    for _ in $(seq 300); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
        kill -0 "$ms_pid" 2>/dev/null || { echo "server ended early:" >&2; cat "$output" >&2; exit 1; }
        sleep 0.1
    done
    echo "server does not answer on $port" >&2
    cat "$output" >&2
    exit 1
}

ms_stop_servers() {
    local p
    for p in "${ms_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${ms_pids[@]}"; do wait "$p" 2>/dev/null || true; done
    ms_pids=()
}

ms_stop_all() {
    ms_stop_servers
    [[ ! -e $ms_services/env ]] || "$root/scripts/services" stop "$ms_services" >/dev/null 2>&1 || true
}
