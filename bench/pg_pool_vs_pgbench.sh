#!/usr/bin/env bash
# Prepared select-only queries per second: the store's pool (pg_pool_bench)
# against pgbench -S -M prepared, same server, same number of clients, one
# driving thread each, runs interleaved. Prints each pair and the median
# ratio ours / pgbench.
#
#   bench/pg_pool_vs_pgbench.sh [BUILD_DIR]   (default build/release)
# Knobs: CLIENTS (8), RUN_SECONDS (5), REPS (5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
clients=${CLIENTS:-8}
run_seconds=${RUN_SECONDS:-5}
reps=${REPS:-5}
bench=$build/bench/pg_pool_bench
[[ -x $bench ]] || { echo "build $bench first (scripts/build release)" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/kalvero-pgbench.XXXXXX")
chmod o+x "$dir"
trap '"$root/scripts/services" stop "$dir/pg"' EXIT
"$root/scripts/services" postgres "$dir/pg"
set -a
# shellcheck source=/dev/null
. "$dir/pg/env"
set +a
export PGPASSWORD=$POSTGRES_PASSWORD
pgbench -i -s 1 -q -h "$POSTGRES_HOST" -p "$POSTGRES_PORT" -U "$POSTGRES_USER" "$POSTGRES_DB" >/dev/null 2>&1

ratios=()
for ((i = 1; i <= reps; i++)); do
  ours=$("$bench" "$POSTGRES_HOST" "$POSTGRES_PORT" "$POSTGRES_DB" "$POSTGRES_USER" "$run_seconds" "$clients")
  ref=$(pgbench -S -M prepared -n -c "$clients" -j 1 -T "$run_seconds" -h "$POSTGRES_HOST" -p "$POSTGRES_PORT" \
    -U "$POSTGRES_USER" "$POSTGRES_DB" 2>/dev/null | awk '/^tps = / { print $3; exit }')
  ratio=$(awk -v a="$ours" -v b="$ref" 'BEGIN { printf "%.3f", a / b }')
  echo "run $i: pool $ours q/s, pgbench $ref q/s, ratio $ratio"
  ratios+=("$ratio")
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "median ratio (pool / pgbench -S): $median"
