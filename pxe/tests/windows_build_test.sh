#!/usr/bin/env bash
# Builds kalvero_pxe.exe for Windows with MinGW-w64 and, where Wine is
# installed, runs it: the refusals of start-up and, as root, the responders
# over a veth link (dhcp_wire_test.py) and the TFTP server
# (tftp_program_test.py). Exits 77 (skipped) without MinGW.
set -euo pipefail
root=${KALVERO_SOURCE_DIR:?}
build=${KALVERO_BINARY_DIR:?}/pxe-windows
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "SKIP: $cxx not installed"; exit 77; }

args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
      -DCMAKE_BUILD_TYPE=Release)
if command -v ccache >/dev/null; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root/pxe/windows" -B "$build" "${args[@]}" >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-3}"
exe=$build/kalvero_pxe.exe

wine=$(command -v wine64 || true)
[[ -z $wine && -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64
if [[ -z $wine ]]; then
  echo "built $exe; SKIP: running it needs wine64"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kpxe-wine-XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
cleanup() {
  [[ -x $wineserver ]] && "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
fail() { echo "FAIL: $*"; failed=1; }

out=$("$wine" "$exe" --version 2>/dev/null) || fail "version: status $?"
[[ $out == *1.0.0* ]] || fail "version: $out"

set +e
err=$("$wine" "$exe" -S 10.1.1.1:67 -L "$work/never" 2>&1 >/dev/null)
status=$?
set -e
[[ $status -eq 1 ]] || fail "bad server address: status $status"
[[ $err == *"Wrong Server IP address: invalid IPv4 address syntax"* ]] ||
  fail "bad server address: $err"
[[ ! -e $work/never ]] || fail "log directory made by a refused start"

# Wine's server makes the program's sockets, in the network namespace it was
# started in; before the program runs in a namespace of its own, the server
# of the runs above must be gone so that a new one starts there.
stop_wineserver() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
}

if [[ $(id -u) -eq 0 ]]; then
  # Paths outside ASCII reach the file calls intact: the program runs with
  # UTF-8 as its code page.
  stop_wineserver
  logs="$work/журнал"
  export wine exe logs wineserver
  unshare -n bash -c '
    "$wine" "$exe" -S 10.1.1.1 -T 10.1.1.2 -L "$logs" >/dev/null 2>&1 &
    for _ in $(seq 600); do
      grep -qs "Start DHCP server on 0.0.0.0:4011" "$logs/kalvero_pxe_rCURRENT.log" && break
      sleep 0.05
    done
    kill $! 2>/dev/null; wait $! 2>/dev/null
    "$wineserver" -k 2>/dev/null; "$wineserver" -w 2>/dev/null; true'
  grep -qs "Start DHCP server on 0.0.0.0:4011" "$logs/kalvero_pxe_rCURRENT.log" ||
    fail "log file in a directory named outside ASCII: $(ls "$work")"

  stop_wineserver
  set +e
  /usr/bin/python3 "$root/pxe/tests/dhcp_wire_test.py" "$exe" "$wine"
  status=$?
  set -e
  if [[ $status -eq 77 ]]; then
    echo "SKIP: wire test"
  elif [[ $status -ne 0 ]]; then
    fail "wire test under wine: status $status"
  fi
  # The TFTP server on port 69 of a namespace of its own, fetched from by
  # tftp-hpa and curl; again with no Wine server left from the test before.
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  set +e
  /usr/bin/python3 "$root/pxe/tests/tftp_program_test.py" "$exe" "$wine"
  status=$?
  set -e
  if [[ $status -eq 77 ]]; then
    echo "SKIP: TFTP program test"
  elif [[ $status -ne 0 ]]; then
    fail "TFTP program test under wine: status $status"
  fi
else
  echo "SKIP: wire test needs root"
fi

[[ $failed -eq 0 ]] || exit 1
echo "all checks passed"
