#!/usr/bin/env bash
# Drives the built kalvero-server as a user would from a shell: exit
# statuses and texts of its command line, options and worker count.
# Usage: command_line_script.sh PATH-TO-kalvero-server
set -uo pipefail
server=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# run NAME EXPECTED-STATUS [ENV=VALUE...] -- ARGS...: runs the server with
# the given environment, leaving its streams in $tmp/out and $tmp/err.
run() {
    local name=$1 expected=$2
    shift 2
    local env=()
    while [[ $1 != -- ]]; do env+=("$1"); shift; done
    shift
    env -u POSTGRES_SSL_MODE -u KALVERO_WORKER_THREADS "${env[@]}" "$server" "$@" \
        >"$tmp/out" 2>"$tmp/err" </dev/null
    local status=$?
    [[ $status == "$expected" ]] || fail "$name: status $status, expected $expected; stderr: $(cat "$tmp/err")"
}

expect_out() {  # NAME FILE-WITH-EXPECTED-BYTES
    cmp -s "$tmp/out" "$2" || fail "$1: standard output differs: $(diff "$2" "$tmp/out")"
}

expect_err_contains() {  # NAME TEXT
    grep -qF -- "$2" "$tmp/err" || fail "$1: standard error lacks '$2': $(cat "$tmp/err")"
}

expect_empty_out() {
    [[ ! -s $tmp/out ]] || fail "$1: standard output not empty: $(cat "$tmp/out")"
}

printf 'kalvero-server 2.8.1705-15407\n' >"$tmp/version"
cat >"$tmp/help" <<'TEXT'
kalvero-server 2.8.1705-15407
A remote control software.

Usage: kalvero-server [OPTIONS]

Options:
  -l, --loglevel <LEVEL>  Log level [possible values: trace, debug, info, warn, error]
  -s, --server <DOMAIN>   Specify server domain name
  -C, --config <PATH>     Path to config
  -G, --geoipdb <PATH>    Path to geo ip database (MaxMind)
  -t, --trace <LEVEL>     Trace protocol level (1-9)
  -p, --usepublicip       Set to use public IP
  -c, --conflict          Change ID for peers with same hostname
  -g, --usegeorelay       Search for the nearest relay when request relay connection
  -h, --help              Print help
  -V, --version           Print version
TEXT

for flag in -V --version; do
    run "$flag" 0 -- "$flag"
    expect_out "$flag" "$tmp/version"
done
for flag in -h --help; do
    run "$flag" 0 -- "$flag"
    expect_out "$flag" "$tmp/help"
done

# Rejected command lines: status 2, an error and the usage on stderr.
for args in "-p -p" "--conflict -c" "-s a --server b" "--nope" "stray" "-l WARN" "--loglevel"; do
    # shellcheck disable=SC2086
    run "$args" 2 -- $args
    expect_empty_out "$args"
    expect_err_contains "$args" "Usage: kalvero-server [OPTIONS]"
done

# Readable CA files, and a configuration that names them.
openssl genrsa -traditional -out "$tmp/CA.key" 2048 2>/dev/null || fail "openssl genrsa"
openssl req -x509 -new -key "$tmp/CA.key" -subj /CN=ca -days 2 -out "$tmp/CA.pem" 2>/dev/null ||
    fail "openssl req"
# Start-up stops right after the options, at the geolocation file.
cat >"$tmp/good.toml" <<TOML
ca_key = "$tmp/CA.key"
ca_cert = "$tmp/CA.pem"
geoip_db = "$tmp/absent.dat"
TOML
cat >"$tmp/no-ca.toml" <<TOML
ca_key = "$tmp/CA.key"
ca_cert = "$tmp/absent.pem"
TOML

# accepted NAME ENV... -- ARGS...: the options are read; what start-up does
# after that (and whether it ends by itself) is not this script's business.
accepted() {
    local name=$1
    shift
    local env=()
    while [[ $1 != -- ]]; do env+=("$1"); shift; done
    shift
    env -u POSTGRES_SSL_MODE -u KALVERO_WORKER_THREADS "${env[@]}" \
        timeout 10 "$server" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
    local status=$?
    [[ $status != 2 ]] || fail "$name: command line rejected: $(cat "$tmp/err")"
    if grep -qF "Can't parse options" "$tmp/err"; then fail "$name: $(cat "$tmp/err")"; fi
}
accepted "good options" -- -C "$tmp/good.toml" -t 9 -l debug -p -c -g
accepted "good options, long forms" POSTGRES_SSL_MODE=verify-ca -- --config="$tmp/good.toml" --trace=+200

# Options that cannot be read: "Can't parse options" and status 101.
check_parse_failure() {  # NAME DETAIL ENV... -- ARGS...
    local name=$1 detail=$2
    shift 2
    run "$name" 101 "$@"
    expect_err_contains "$name" "Can't parse options: "
    expect_err_contains "$name" "$detail"
}
check_parse_failure "trace 256" "number too large" -- -C "$tmp/good.toml" -t 256
check_parse_failure "trace nine" "invalid digit" -- -C "$tmp/good.toml" --trace nine
check_parse_failure "ssl mode Require" \
    "Invalid option variable POSTGRES_SSL_MODE: 'Require'. Valid values: 'disable', 'allow', 'prefer', 'require', 'verify-ca'." \
    POSTGRES_SSL_MODE=Require -- -C "$tmp/good.toml"
check_parse_failure "missing CA certificate" "Open certificate file" -- -C "$tmp/no-ca.toml"
check_parse_failure "missing config" "Config file read error: $tmp/absent.toml" -- -C "$tmp/absent.toml"
chmod 000 "$tmp/CA.key"
if [[ ! -r $tmp/CA.key ]]; then  # root reads it anyway
    check_parse_failure "unreadable CA key" "Open key file" -- -C "$tmp/good.toml"
fi
chmod 600 "$tmp/CA.key"

# A bad worker count ends the process before the command line is read.
for value in 0 -1 " 4" four; do
    run "workers '$value'" 101 "KALVERO_WORKER_THREADS=$value" -- -V
    expect_empty_out "workers '$value'"
    expect_err_contains "workers '$value'" "KALVERO_WORKER_THREADS"
done
run "workers 4" 0 KALVERO_WORKER_THREADS=4 -- -V
expect_out "workers 4" "$tmp/version"

# Closed standard streams are taken over, not reused by the first file.
timeout 10 "$server" -C "$tmp/good.toml" <&- >&- 2>"$tmp/err"
status=$?
[[ $status != 2 && $status -lt 125 ]] || fail "closed stdin and stdout: status $status: $(cat "$tmp/err")"
if grep -qF "Can't parse options" "$tmp/err"; then fail "closed stdin and stdout: $(cat "$tmp/err")"; fi

if ((failures > 0)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "all command-line checks passed"
