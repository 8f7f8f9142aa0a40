#!/usr/bin/env bash
# TFTP read throughput of our server on loopback: one 64 MiB file fetched by
# curl with several block sizes, then by four clients at once. Prints MiB/s.
# Usage: bench/tftp_read.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
work=$(mktemp -d)
pid=""
cleanup() { [[ -n $pid ]] && kill "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/root" "$work/logs"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/root/image.bin"
size=$(stat -c %s "$work/root/image.bin")
"$build/pxe/tests/tftp_test_server" --root "$work/root" --log-dir "$work/logs" --port-file "$work/port" \
  --log-level info > /dev/null & pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")

mibps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1048576 }'; }
fetch() { curl -sS --tftp-blksize "$1" -o "$2" "tftp://127.0.0.1:$port/image.bin"; }

for blksize in 512 1468 8192 65464; do
  start=$(date +%s.%N)
  fetch "$blksize" "$work/out"
  end=$(date +%s.%N)
  cmp -s "$work/out" "$work/root/image.bin" || { echo "blksize $blksize: file differs" >&2; exit 1; }
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  printf "blksize %-5s 1 client:  %8s MiB/s\n" "$blksize" "$(mibps "$size" "$secs")"
done

start=$(date +%s.%N)
fetches=()
for i in 1 2 3 4; do fetch 1468 "$work/out$i" & fetches+=($!); done
for f in "${fetches[@]}"; do wait "$f"; done
end=$(date +%s.%N)
secs=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
printf "blksize 1468  4 clients: %8s MiB/s in all\n" "$(mibps $((4 * size)) "$secs")"
