#!/usr/bin/env bash
# Makes the certificates the TLS tests use, with the openssl command, into
# OUT_DIR (created if missing). Usage: scripts/make-test-certs.sh OUT_DIR
#
#   ca.pem ca.key               the test CA, "reedrpc test CA"
#   server.pem server.key       reed.test and www.reed.test (subjectAltName), by the CA
#   expired.pem expired.key     the same names, valid in January 2020 only, by the CA
#   client.pem client.key       a client certificate ("reed client"), by the CA
#   other-ca.pem other-ca.key   a second CA, which signed nothing
#   stranger.pem stranger.key   a client certificate that signed itself
#
# Keys are P-256, unencrypted, PEM (PKCS #8). The configuration is this
# script's own; the system's openssl.cnf plays no part.
set -euo pipefail
out=${1:?usage: make-test-certs.sh OUT_DIR}
mkdir -p "$out/ca-db"
cd "$out"
: > ca-db/index.txt
echo 1000 > ca-db/serial

cat > openssl.cnf <<CNF
[req]
distinguished_name = dn
prompt = no
[dn]
[ca]
default_ca = test_ca
[test_ca]
database = $PWD/ca-db/index.txt
new_certs_dir = $PWD/ca-db
serial = $PWD/ca-db/serial
certificate = $PWD/ca.pem
private_key = $PWD/ca.key
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:reed.test, DNS:www.reed.test
authorityKeyIdentifier = keyid
[client_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
CNF
export OPENSSL_CONF=$PWD/openssl.cnf

# Runs openssl quietly; its words are shown only when it fails.
run() {
  local log
  if ! log=$(openssl "$@" 2>&1); then
    echo "openssl $*: $log" >&2
    exit 1
  fi
}

key() { run genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }

# self_signed NAME SUBJECT EXTENSIONS
self_signed() {
  key "$1"
  run req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -extensions "$3" -out "$1.pem"
}

# signed NAME SUBJECT EXTENSIONS [openssl ca's date options]: signed by the CA.
signed() {
  local name=$1 subject=$2 ext=$3
  shift 3
  key "$name"
  run req -new -key "$name.key" -subj "/CN=$subject" -out "$name.csr"
  run ca -batch -notext -extensions "$ext" -in "$name.csr" -out "$name.pem" "$@"
  rm -f "$name.csr"
}

self_signed ca "reedrpc test CA" ca_ext
self_signed other-ca "reedrpc other CA" ca_ext
signed server reed.test server_ext -days 3650
signed expired reed.test server_ext -startdate 20200101000000Z -enddate 20200201000000Z
signed client "reed client" client_ext -days 3650
self_signed stranger "reed stranger" client_ext
