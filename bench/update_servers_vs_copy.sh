#!/usr/bin/env bash
# update_servers of ROWS changed peers against a COPY of the same rows into a
# scratch table: starts a PostgreSQL of its own with the web application's
# tables, makes the peers, and runs update_servers_bench, which interleaves
# the two and prints the median ratio update_servers / COPY.
#
#   bench/update_servers_vs_copy.sh [BUILD_DIR]   (default build/release)
# Knobs: ROWS (10000), REPS (7).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
rows=${ROWS:-10000}
reps=${REPS:-7}
bench=$build/bench/update_servers_bench
[[ -x $bench ]] || { echo "build $bench first (scripts/build release)" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/kalvero-update-servers.XXXXXX")
chmod o+x "$dir"
trap '"$root/scripts/services" stop "$dir/pg"' EXIT
"$root/scripts/services" postgres "$dir/pg"
set -a
# shellcheck source=/dev/null
. "$dir/pg/env"
set +a
export PGPASSWORD=$POSTGRES_PASSWORD
psql -X -q -h "$POSTGRES_HOST" -p "$POSTGRES_PORT" -U "$POSTGRES_USER" -d "$POSTGRES_DB" -v ON_ERROR_STOP=1 \
  -c "INSERT INTO peers_server (server_id, addr, status, created)
      SELECT 'p' || n, '192.0.2.1:1', 'offline', NOW() FROM generate_series(1, $rows) AS n" >/dev/null
"$bench" "$POSTGRES_HOST" "$POSTGRES_PORT" "$POSTGRES_DB" "$POSTGRES_USER" "$rows" "$reps"
