#!/usr/bin/env bash
# Writes the certificate-request seeds (DER) under fuzz/corpus/certificate_request
# with the openssl tool: small EC keys, subjects with and without a common name,
# and a request that asks for alternative names of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/corpus/certificate_request
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/key.pem"
csr() {
  local name=$1 subject=$2
  shift 2
  openssl req -new -key "$tmp/key.pem" -subj "$subject" -utf8 -outform DER -out "$out/$name" "$@"
}
csr plain '/CN=peer.example.org'
csr utf8 '/O=Kalvero/CN=h\xc3\xb6st'
csr two_names '/CN=first/CN=second'
csr no_name '/O=Kalvero/OU=none'
csr alt_names '/CN=first/UID=second' -addext 'subjectAltName=DNS:second,IP:192.0.2.1'
