#!/bin/sh
# Certificates, keys, a revocation list and pre-shared key files for the TLS
# set-up tests, made fresh in the directory given as the only argument.
set -e
cd "$1"

quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj "/CN=Tarvik Test CA" \
	-keyout ca.key -out ca.crt
quiet openssl req -newkey rsa:2048 -nodes -sha256 -subj "/O=Tarvik/CN=agent" -keyout agent.key -out agent.csr
quiet openssl x509 -req -sha256 -days 30 -in agent.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out agent.crt
quiet openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key

quiet openssl req -newkey rsa:2048 -nodes -sha256 -subj "/O=Tarvik/CN=revoked" -keyout revoked.key \
	-out revoked.csr
quiet openssl x509 -req -sha256 -days 30 -in revoked.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
	-out revoked.crt

# the CA's revocation list, naming the certificate "revoked"
mkdir -p ca
: > ca/index.txt
echo 01 > ca/crlnumber
cat > ca.cnf <<CNF
[ ca ]
default_ca = test_ca
[ test_ca ]
database = ca/index.txt
crlnumber = ca/crlnumber
default_md = sha256
default_crl_days = 30
CNF
quiet openssl ca -config ca.cnf -revoke revoked.crt -keyfile ca.key -cert ca.crt
quiet openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.crt -out ca.crl

# pre-shared keys: 32 bytes as hex, with LF and with CR LF line ends
printf '%s\n' 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff > good.psk
printf '%s\r\n' 00112233445566778899AABBCCDDEEFF > crlf.psk
