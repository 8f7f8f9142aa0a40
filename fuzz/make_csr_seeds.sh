#!/usr/bin/env bash
# Writes the certificate-request seeds (DER) under fuzz/corpus/certificate_request
# with the openssl tool: small EC keys, subjects with and without a common name.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/corpus/certificate_request
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/key.pem"
csr() { openssl req -new -key "$tmp/key.pem" -subj "$2" -utf8 -outform DER -out "$out/$1"; }
csr plain '/CN=peer.example.org'
csr utf8 '/O=Kalvero/CN=h\xc3\xb6st'
csr two_names '/CN=first/CN=second'
csr no_name '/O=Kalvero/OU=none'
