#!/usr/bin/env bash
# Registrations per second of kalvero-server as a master on real PostgreSQL
# and Redis, over 100 concurrent WebSocket clients, against redis-benchmark's
# SET with as many connections on the same Redis, in the same run.
#
# One master server runs for the whole run (its own PostgreSQL and Redis,
# scripts/services). Each repetition runs, in turn:
#   - ours: `peer_load_bench registrations`: CLIENTS WebSockets, each
#     registering PER_CLIENT ids never seen before, one RegisterPeer at a
#     time, waiting for its OK answer ("new"); then the same ids again on the
#     same connections ("again": re-registrations of known peers);
#   - the reference: `redis-benchmark -t set -c CLIENTS -n REDIS_REQUESTS`
#     against the server's Redis.
# Which of the two goes first alternates. Prints every repetition, the median
# of each figure and the median per-repetition ratios ours / SET.
#
#   bench/registrations.sh [BUILD_DIR] [REPS]
#   env: CLIENTS (100), PER_CLIENT (100), REDIS_REQUESTS (100000), REAL_IP,
#        KALVERO_WORKER_THREADS (4, the server's loops), LOAD_THREADS (4)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
reps=${2:-5}
clients=${CLIENTS:-100}
per_client=${PER_CLIENT:-100}
redis_requests=${REDIS_REQUESTS:-100000}
export KALVERO_WORKER_THREADS=${KALVERO_WORKER_THREADS:-4}
load=$build/bench/peer_load_bench
[[ -x $load ]] || { echo "build $load first (target peer_load_bench)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kalvero-registrations.XXXXXX")
# shellcheck source=bench/master_servers.sh
. "$root/bench/master_servers.sh"
trap 'ms_stop_all; rm -rf "$work"' EXIT
ulimit -n $((clients * 2 + 1000))

ms_start_services
redis_port=${REDIS_URL##*:}
port=$(ms_free_port)
ms_write_config "$work/master.toml" "$port"
ms_run_server "$work/master.toml" "$work/master.log" "$port"
grep -q 'Start in master mode with cached database' "$work/master.log" "$work/master.log.d/kalvero/"* 2>/dev/null ||
    { echo "the server is not in master mode" >&2; cat "$work/master.log" >&2; exit 1; }

ours() {
    local out
    out=$("$load" registrations "$port" "$clients" "$per_client" "rep$1") ||
        { echo "rep $1: the load client failed" >&2; exit 1; }
    new=$(awk '$1 == "new" { print $2 }' <<<"$out")
    again=$(awk '$1 == "again" { print $2 }' <<<"$out")
}
reference() {
    set_rate=$(redis-benchmark -h 127.0.0.1 -p "$redis_port" -t set -c "$clients" -n "$redis_requests" -q |
        tr '\r' '\n' | awk '/^SET: / { print $2 }' | tail -n 1)
    [[ -n $set_rate ]] || { echo "rep $1: no figure from redis-benchmark" >&2; exit 1; }
}

: >"$work/new"; : >"$work/again"; : >"$work/set"; : >"$work/ratio_new"; : >"$work/ratio_again"
for ((rep = 1; rep <= reps; rep++)); do
    if ((rep % 2)); then ours "$rep"; reference "$rep"; else reference "$rep"; ours "$rep"; fi
    echo "$new" >>"$work/new"
    echo "$again" >>"$work/again"
    echo "$set_rate" >>"$work/set"
    awk -v a="$new" -v b="$set_rate" 'BEGIN { printf "%.4f\n", a / b }' >>"$work/ratio_new"
    awk -v a="$again" -v b="$set_rate" 'BEGIN { printf "%.4f\n", a / b }' >>"$work/ratio_again"
    echo "rep $rep: new $new/s, again $again/s, redis-benchmark SET $set_rate/s"
done
total=$((clients * per_client))
rows=$(ms_sql "SELECT count(*) FROM peers_server WHERE server_id LIKE 'rep%'")
[[ $rows == $((total * reps)) ]] || { echo "peers_server holds $rows bench peers, not $((total * reps))" >&2; exit 1; }
echo "median of $reps ($clients clients, $total registrations per phase):"
echo "  new peers:              $(ms_median <"$work/new") registrations/s"
echo "  re-registrations:       $(ms_median <"$work/again") registrations/s"
echo "  redis-benchmark SET:    $(ms_median <"$work/set") requests/s (-c $clients -n $redis_requests)"
echo "median ratio new / SET:   $(ms_median <"$work/ratio_new")"
echo "median ratio again / SET: $(ms_median <"$work/ratio_again")"
