#!/usr/bin/env bash
# TFTP read throughput of kalvero_pxe against tftp-hpa's in.tftpd, both
# serving the same 64 MiB file on loopback, fetched by curl: one client with
# block sizes 512, 1468, 8192 and 65464, then four clients at once with 1468.
# Each repetition runs every case against both servers, alternating which
# goes first; the median over the repetitions is printed per case, with the
# median of the per-repetition ratios ours / tftp-hpa.
#
# The whole run takes place in a network namespace of its own (unshare), so
# that kalvero_pxe can own ports 67, 69 and 4011 there; that needs root.
# With BENCH_SERVER=test the test server (tftp_test_server, any port) stands
# in for the program and no namespace is made.
#
# Usage: bench/tftp_read.sh [BUILD_DIR]
#   BENCH_REPS   repetitions (default 5)
#   BENCH_MIB    file size in MiB (default 64)
#   BENCH_SERVER pxe (default) or test
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
build=$(cd "$build" && pwd)
reps=${BENCH_REPS:-5}
mib=${BENCH_MIB:-64}
server=${BENCH_SERVER:-pxe}
tftpd=${TFTPD:-/usr/sbin/in.tftpd}
[[ -x $tftpd ]] || { echo "in.tftpd not found (Debian package tftpd-hpa)" >&2; exit 1; }

if [[ $server == pxe && -z ${TFTP_BENCH_INSIDE:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "kalvero_pxe needs port 69 in a namespace of its own: run as root, or BENCH_SERVER=test" >&2; exit 1; }
  exec env TFTP_BENCH_INSIDE=1 unshare --net bash "$0" "$build"
fi
if [[ -n ${TFTP_BENCH_INSIDE:-} ]]; then
  ip link set lo up
  # in.tftpd resolves its bind address with AI_ADDRCONFIG, which finds no
  # IPv4 at all while 127.0.0.1 is the only address; a second loopback
  # address is enough.
  ip addr add 127.0.0.2/8 dev lo
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# in.tftpd drops to its own user inside the root it serves: both must be readable.
mkdir -p "$work/root" "$work/logs"
chmod 755 "$work" "$work/root"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/root/image.bin"
chmod 644 "$work/root/image.bin"
size=$(stat -c %s "$work/root/image.bin")

free_udp_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

if [[ $server == pxe ]]; then
  ours_port=69
  env -u KALVERO_LOG "$build/pxe/kalvero_pxe" -S 127.0.0.1 -H "$work/root" -L "$work/logs" > /dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q ':0045 ' /proc/net/udp && break; sleep 0.1; done
  ours_name="kalvero_pxe"
else
  "$build/pxe/tests/tftp_test_server" --root "$work/root" --log-dir "$work/logs" --port-file "$work/port" \
    --log-level info > /dev/null & pids+=($!)
  for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
  ours_port=$(cat "$work/port")
  ours_name="tftp_test_server"
fi
ref_port=$(free_udp_port)
"$tftpd" -L -a "127.0.0.1:$ref_port" -s "$work/root" > /dev/null 2>&1 & pids+=($!)
sleep 0.3

fetch() { curl -sS --tftp-blksize "$2" -o "$3" "tftp://127.0.0.1:$1/image.bin"; }

# Prints the MiB/s of one case against the server on port $1:
# case is "blksize" for one client, or "4x1468" for four at once.
run_case() {
  local port=$1 what=$2 clients=1 blksize=$2 start end i
  if [[ $what == 4x* ]]; then clients=4; blksize=${what#4x}; fi
  local fetches=()
  start=$(date +%s.%N)
  for i in $(seq "$clients"); do fetch "$port" "$blksize" "$work/out$i" & fetches+=($!); done
  for i in "${fetches[@]}"; do wait "$i"; done
  end=$(date +%s.%N)
  for i in $(seq "$clients"); do
    cmp -s "$work/out$i" "$work/root/image.bin" || { echo "$what from port $port: file differs" >&2; exit 1; }
    rm -f "$work/out$i"
  done
  awk -v b="$((clients * size))" -v a="$start" -v e="$end" 'BEGIN { printf "%.1f", b / (e - a) / 1048576 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cases=(512 1468 8192 65464 4x1468)
declare -A ours ref ratios
for rep in $(seq "$reps"); do
  for c in "${cases[@]}"; do
    if (( rep % 2 )); then
      o=$(run_case "$ours_port" "$c"); r=$(run_case "$ref_port" "$c")
    else
      r=$(run_case "$ref_port" "$c"); o=$(run_case "$ours_port" "$c")
    fi
    ours[$c]+="$o "
    ref[$c]+="$r "
    ratios[$c]+="$(awk -v o="$o" -v r="$r" 'BEGIN { printf "%.3f", o / r }') "
  done
done

echo "TFTP read of a $mib MiB file, curl on loopback, $reps repetitions, medians in MiB/s"
echo "ours: $ours_name; reference: tftp-hpa ($tftpd -L)"
printf "%-14s %10s %10s %8s\n" case ours tftp-hpa ratio
for c in "${cases[@]}"; do
  label="blksize $c"; [[ $c == 4x* ]] && label="4 clients ${c#4x}"
  mo=$(tr ' ' '\n' <<< "${ours[$c]}" | grep . | median)
  mr=$(tr ' ' '\n' <<< "${ref[$c]}" | grep . | median)
  mq=$(tr ' ' '\n' <<< "${ratios[$c]}" | grep . | median)
  printf "%-14s %10s %10s %8s\n" "$label" "$mo" "$mr" "$mq"
done
# Whether four transfers overlap: four clients against one, both ours.
one=$(tr ' ' '\n' <<< "${ours[1468]}" | grep . | median)
four=$(tr ' ' '\n' <<< "${ours[4x1468]}" | grep . | median)
awk -v f="$four" -v o="$one" 'BEGIN { printf "ours, 4 clients / 1 client at 1468: %.2fx\n", f / o }'
