#!/usr/bin/env bash
# GETs per second of one cached key: our RedisClient against redis-benchmark
# on the same private Redis, in interleaved repetitions; prints each pair and
# the median ratio (ours / redis-benchmark).
#
#   bench/redis_get.sh [BUILD_DIR] [REPETITIONS] [REQUESTS] [IN_FLIGHT]
#
# Comparable concurrency: both use ONE connection with up to IN_FLIGHT
# (default 50) GETs outstanding. redis-benchmark runs -c 1 -P IN_FLIGHT
# (batches of IN_FLIGHT, each sent at once and waited for as a whole); ours
# runs IN_FLIGHT caller coroutines over 4 event loops on one shared client,
# whose pipeline keeps refilling as replies return. A second line per
# repetition gives redis-benchmark's default shape (50 connections, one GET
# in flight each) for scale.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
reps=${2:-5}
requests=${3:-1000000}
in_flight=${4:-50}
bench=$build/bench/redis_get_bench
[[ -x $bench ]] || { echo "build $bench first (scripts/build release)" >&2; exit 2; }

services=$(mktemp -d "${TMPDIR:-/tmp}/kalvero-bench.XXXXXX")
rmdir "$services"
trap '"$root/scripts/services" stop "$services"' EXIT
"$root/scripts/services" start "$services" >/dev/null
url=$(sed -n 's/^REDIS_URL=//p' "$services/env")
hostport=${url#redis://}
host=${hostport%:*}
port=${hostport##*:}

# redis-benchmark's GET asks for this key with a 3-byte value (-d 3); ours
# GETs the same key, so both read the same cached value.
key='key:__rand_int__'
redis-cli -h "$host" -p "$port" set "$key" xxx >/dev/null

rb_rps() {  # extra redis-benchmark options...
    redis-benchmark -h "$host" -p "$port" -t get -n "$requests" -d 3 --csv "$@" |
        awk -F, 'NR == 2 { gsub(/"/, "", $2); print $2 }'
}

median_of() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ratios=()
store_ratios=()
for ((rep = 1; rep <= reps; rep++)); do
    ours=$("$bench" "$url" "$key" "$requests" "$in_flight" 4 | awk '/^calls_per_second/ { print $2 }')
    theirs=$(rb_rps -c 1 -P "$in_flight")
    # The cached store's get_server of one peer: the same GET, plus decoding the record.
    store=$("$bench" "$url" bench-peer "$requests" "$in_flight" 4 get_server | awk '/^calls_per_second/ { print $2 }')
    wide=$(rb_rps -c 50 -P 1)
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
    store_ratio=$(awk -v a="$store" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
    ratios+=("$ratio")
    store_ratios+=("$store_ratio")
    printf 'rep %d: ours %s GET/s, get_server %s/s, redis-benchmark -c 1 -P %s %s GET/s, ratios %s and %s (redis-benchmark -c 50 -P 1: %s GET/s)\n' \
        "$rep" "$ours" "$store" "$in_flight" "$theirs" "$ratio" "$store_ratio" "$wide"
done
echo "median ratio (ours / redis-benchmark, one connection, $in_flight in flight): $(printf '%s\n' "${ratios[@]}" | median_of)"
echo "median ratio (cached get_server / redis-benchmark GET, same shape): $(printf '%s\n' "${store_ratios[@]}" | median_of)"
