#!/usr/bin/env bash
# Makes a client certificate for NAME (its common name, which the broker's
# certificate listener takes as the user name) in DIR/clients/NAME.crt and
# .key, signed by the broker's CA, or by the other CA of make-broker.sh for
# a certificate the broker must refuse.
#
# usage: make-client-cert.sh DIR NAME [ca|other-ca]
set -euo pipefail
dir=$(cd "$1" && pwd) name=$2 ca=${3:-ca}
mkdir -p "$dir/clients"
umask 077
cd "$dir/clients"
openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name" 2>/dev/null
openssl x509 -req -in "$name.csr" -CA "../$ca.crt" -CAkey "../$ca.key" -CAcreateserial -out "$name.crt" -days 2 \
  2>/dev/null
rm -f "$name.csr"
