#!/usr/bin/env bash
# Soak test of the rendezvous core: PEERS (10,000) peers over two
# kalvero-server masters on one PostgreSQL and one Redis, for DURATION
# seconds (default 600), then checks that nothing was lost:
#   - every request was answered (sent / answered / bad / lost per kind:
#     registrations, status subscriptions, NAT and relay punch-hole requests
#     across the two instances, and the chunks of the relays that follow);
#   - the status column of peers_server names exactly the peers connected
#     at the end "online", and once they have all left, none;
#   - the resident memory of each server stays flat (sampled every SAMPLE
#     seconds; first, middle and last samples and the growth are printed).
# Run by hand; exits non-zero when a check fails.
#
#   bench/soak.sh [BUILD_DIR] [DURATION]
#   env: DURATION (600), PEERS (10000), SAMPLE (10, seconds between samples),
#        FLUSH_INTERVAL (5, the servers' status flush), MAX_GROWTH_PCT (5,
#        allowed RSS growth from the middle sample to the last),
#        KALVERO_WORKER_THREADS (4 per server), and the load client's
#        LOAD_THREADS, PUNCH_EVERY_MS, SUBSCRIBE_TO, RELAY_CHUNKS,
#        RELAY_ATTACH_GAP_MS, REAL_IP (see bench/peer_load_bench.cpp).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
duration=${2:-${DURATION:-600}}
peers=${PEERS:-10000}
sample=${SAMPLE:-10}
flush=${FLUSH_INTERVAL:-5}
max_growth=${MAX_GROWTH_PCT:-5}
export KALVERO_WORKER_THREADS=${KALVERO_WORKER_THREADS:-4}
load=$build/bench/peer_load_bench
[[ -x $load ]] || { echo "build $load first (target peer_load_bench)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kalvero-soak.XXXXXX")
# shellcheck source=bench/master_servers.sh
. "$root/bench/master_servers.sh"
load_pid=
finish() {
    [[ -z $load_pid ]] || kill "$load_pid" 2>/dev/null || true
    ms_stop_all
    if [[ -n ${KEEP_WORK:-} ]]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
# The client holds every peer's socket and the relays' (two each, a few at a
# time); each server holds half of them.
want_files=$((peers + 5000))
ulimit -n "$want_files" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= peers + 1000)) || { echo "needs ulimit -n $want_files (hard limit $(ulimit -Hn))" >&2; exit 2; }

ms_start_services
port_a=$(ms_free_port)
port_b=$(ms_free_port)
# Relayed sessions meet on instance A.
ms_sql "INSERT INTO peers_relay (host, lat, lon) VALUES ('127.0.0.1:$port_a', 0, 0)" >/dev/null
ms_write_config "$work/a.toml" "$port_a" "flush_interval = $flush"
# The second instance must not empty the Redis the first one already uses.
ms_write_config "$work/b.toml" "$port_b" "flush_interval = $flush" "keep_statuses = true"
ms_run_server "$work/a.toml" "$work/a.log" "$port_a"
pid_a=$ms_pid
ms_run_server "$work/b.toml" "$work/b.log" "$port_b"
pid_b=$ms_pid

prefix=soak$$
mkfifo "$work/load.in"
"$load" soak "$port_a" "$port_b" "$peers" "$duration" "$prefix" "$work" <"$work/load.in" >"$work/load.out" \
    2>"$work/load.err" &
load_pid=$!
exec 3>"$work/load.in"
echo "soak: $peers peers on 127.0.0.1:$port_a and :$port_b for $duration s (pids $pid_a, $pid_b)"

# RSS of both servers every SAMPLE seconds until the client has settled.
start=$(date +%s)
: >"$work/rss"
next=$start
while ! grep -q '^settled' "$work/load.out"; do
    kill -0 "$load_pid" 2>/dev/null || { echo "the load client ended:" >&2; cat "$work/load.err" >&2; exit 1; }
    kill -0 "$pid_a" 2>/dev/null && kill -0 "$pid_b" 2>/dev/null || { echo "a server ended" >&2; exit 1; }
    now=$(date +%s)
    if ((now >= next)) && ((now - start <= duration)); then
        echo "$((now - start)) $(ms_rss_kib "$pid_a") $(ms_rss_kib "$pid_b")" >>"$work/rss"
        next=$((next + sample))
    fi
    sleep 1
done
sed '/^settled/d' "$work/load.out"
failed=0
check() { if ! eval "$2"; then echo "FAIL: $1"; failed=1; fi; }

# Every kind: nothing lost, nothing answered wrongly.
while read -r kind _ sent _ answered _ bad _ lost; do
    check "$kind: $lost lost, $bad bad of $sent" "[[ $lost == 0 && $bad == 0 && $sent -gt 0 ]]"
done < <(grep -E '^(register|subscribe|punch_nat|punch_relay):' "$work/load.out" | tr -d ':')
read -r _ _ sessions _ sessions_ok _ _ chunks_sent _ chunks_received < <(grep '^relay sessions:' "$work/load.out" | tr -d ',:')
check "relay sessions: $sessions_ok of $sessions whole, chunks $chunks_received of $chunks_sent" \
    "[[ $sessions == $sessions_ok && $chunks_sent == $chunks_received ]]"
read -r _ timeouts _ dropped _ unexpected < <(grep '^timeouts' "$work/load.out" | tr -d ',')
check "timeouts $timeouts, dropped $dropped, unexpected $unexpected" \
    "[[ $timeouts == 0 && $dropped == 0 && $unexpected == 0 ]]"

# Statuses: after two flushes PostgreSQL says who is there.
compare_statuses() {
    local expect_online=$1 label=$2
    sleep $((flush * 2 + 2))
    ms_sql "SELECT server_id FROM peers_server WHERE server_id LIKE '$prefix-%' AND status = 'online'" |
        sort >"$work/pg_online"
    sort "$expect_online" >"$work/want_online"
    local extra missing
    extra=$(comm -13 "$work/want_online" "$work/pg_online" | wc -l)
    missing=$(comm -23 "$work/want_online" "$work/pg_online" | wc -l)
    echo "statuses $label: $(wc -l <"$work/want_online") connected, $(wc -l <"$work/pg_online") online in" \
        "peers_server; online but gone: $extra, connected but not online: $missing"
    if ((extra + missing > 0)); then
        local id
        for id in $(comm -3 "$work/want_online" "$work/pg_online" | head -n 3); do
            echo "  differs: $(ms_sql "SELECT server_id, status, addr, updated FROM peers_server WHERE server_id = '$id'")"
            echo "    cached: $(redis-cli -u "$REDIS_URL" GET "server:$id" | cut -c1-300)"
        done
    fi
    check "statuses $label" "[[ $extra == 0 && $missing == 0 ]]"
}
rows=$(ms_sql "SELECT count(*) FROM peers_server WHERE server_id LIKE '$prefix-%'")
echo "peers_server rows of this run: $rows"
check "every peer has a row" "[[ $rows == $peers ]]"
compare_statuses "$work/online" "at the end"

# Memory: the samples taken while the load ran.
mapfile -t samples <"$work/rss"
n=${#samples[@]}
if ((n >= 3)); then
    read -r t0 a0 b0 <<<"${samples[0]}"
    read -r t1 a1 b1 <<<"${samples[n / 2]}"
    read -r t2 a2 b2 <<<"${samples[n - 1]}"
    echo "RSS KiB (A, B): first ${t0}s $a0 $b0, middle ${t1}s $a1 $b1, last ${t2}s $a2 $b2 ($n samples)"
    for side in a b; do
        first=$(eval echo "\$${side}0"); mid=$(eval echo "\$${side}1"); last=$(eval echo "\$${side}2")
        growth=$(awk -v m="$mid" -v l="$last" 'BEGIN { printf "%.1f", (l - m) * 100 / m }')
        echo "  server ${side^^}: growth first->last $((last - first)) KiB, middle->last $((last - mid)) KiB ($growth%)"
        check "server ${side^^} RSS grows $growth% from the middle sample" \
            "awk -v g=$growth -v x=$max_growth 'BEGIN { exit !(g <= x) }'"
    done
else
    echo "RSS: only $n samples, run longer for a trend"
fi

# Everyone leaves: no peer of this run stays online.
exec 3>&-
for _ in $(seq 120); do grep -q '^closed' "$work/load.out" && break; sleep 1; done
check "the client closed every peer" "grep -q '^closed' '$work/load.out'"
: >"$work/nobody"
compare_statuses "$work/nobody" "after all left"
echo "RSS KiB after all left: A $(ms_rss_kib "$pid_a"), B $(ms_rss_kib "$pid_b")"
for side in a b; do
    errors=$(cat "$work/$side.log" "$work/$side.log.d/kalvero/"* 2>/dev/null | grep -ciE ' (error|critical) ' || true)
    echo "server ${side^^}: $errors error lines in its log"
    cat "$work/$side.log" "$work/$side.log.d/kalvero/"* 2>/dev/null | grep -iE ' (error|critical) ' | head -n 5 |
        cut -c1-300 | sed 's/^/    /' || true
done
if ((failed)); then echo "soak: FAILED"; exit 1; fi
echo "soak: passed"
