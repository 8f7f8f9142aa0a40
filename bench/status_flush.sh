#!/usr/bin/env bash
# One flush of PEERS (default 100000) queued peers through the status updater
# into PostgreSQL, against the time the updater has for it: flush_interval
# (default 60 s, the option's default). Prints each repetition and the median
# ratio flush time / flush_interval (below 1: a pass ends before the next is
# due).
#
#   bench/status_flush.sh [BUILD_DIR] [REPETITIONS] [PEERS] [BATCH] [FLUSH_INTERVAL]
#
# Needs a PostgresDatabase whose update_servers writes the batch (the merged
# tree); with the placeholder the bench reports every record kept and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
reps=${2:-5}
peers=${3:-100000}
batch=${4:-1000}
interval=${5:-60}
bench=$build/bench/status_flush_bench
[[ -x $bench ]] || { echo "build $bench first (scripts/build release)" >&2; exit 2; }

services=$(mktemp -d "${TMPDIR:-/tmp}/kalvero-bench.XXXXXX")
rmdir "$services"
trap '"$root/scripts/services" stop "$services"' EXIT
"$root/scripts/services" start "$services" >/dev/null
set -a
# shellcheck source=/dev/null
. "$services/env"
set +a

# The rows the flush updates, as registration would have made them.
PGPASSWORD=$POSTGRES_PASSWORD psql -X -q -h "$POSTGRES_HOST" -p "$POSTGRES_PORT" -U "$POSTGRES_USER" \
    -d "$POSTGRES_DB" -v ON_ERROR_STOP=1 -c "
INSERT INTO peers_server (server_id, addr, uuid, platform, hostname, username, version, uname, status, created)
SELECT 'bench' || i, '0.0.0.0:0', 'u', 'Linux', 'host' || i, 'user', '1.0', 'Linux', 'offline', NOW()
FROM generate_series(0, $((peers - 1))) AS i"

ratios=()
for ((rep = 1; rep <= reps; rep++)); do
    # The program logs too; the figure is its last line.
    line=$("$bench" "$REDIS_URL" "$peers" "$batch" 1 | grep "^flush_seconds ")
    seconds=$(awk '{ print $2 }' <<<"$line")
    ratio=$(awk -v a="$seconds" -v b="$interval" 'BEGIN { printf "%.4f", a / b }')
    ratios+=("$ratio")
    printf 'rep %d: %s; flush_interval %s s; ratio %s\n' "$rep" "$line" "$interval" "$ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "median ratio (flush of $peers peers / flush_interval $interval s): $median"
