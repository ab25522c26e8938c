#!/usr/bin/env bash
# Sets up a Mosquitto broker for a fleet on this machine, in DIR: a CA and
# the broker's certificate (for "localhost", made now with openssl), a second
# CA that signed nothing the broker trusts (for wrong-certificate runs), a
# password for the watcher and for every device, an ACL that lets each device
# write only its own topics and the watcher read them all, and a
# configuration that listens with TLS on the Unix socket DIR/broker.sock
# (password log-in) and on DIR/broker-cert.sock (log-in by a client
# certificate of the CA, whose common name is the user name; see
# make-client-cert.sh).
#
# usage: make-broker.sh DIR PREFIX DEVICE...
# Writes DIR/mosquitto.conf (start: mosquitto -c DIR/mosquitto.conf),
# DIR/ca.crt, DIR/other-ca.crt, DIR/passwords/NAME (one per device and
# "watcher"; the broker keeps only their hashes in DIR/passwd).
set -euo pipefail
dir=$1 prefix=$2
shift 2
mkdir -p "$dir/passwords" "$dir/db"
dir=$(cd "$dir" && pwd)
cd "$dir"
umask 077

ssl() { openssl "$@" 2>/dev/null; }
ssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "/CN=fleet test CA"
ssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.crt -days 2 -subj "/CN=some other CA"
ssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
ssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile server.ext
chmod 0644 ca.crt other-ca.crt server.crt

# Plain "name:password" lines, hashed in place by mosquitto_passwd -U.
: >passwd
for name in watcher "$@"; do
  pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  printf '%s\n' "$pw" >"passwords/$name"
  printf '%s:%s\n' "$name" "$pw" >>passwd
done
mosquitto_passwd -U passwd

cat >acl <<ACL
user watcher
topic read $prefix/#

pattern write $prefix/%u/#
ACL

user=$(id -un)
cat >mosquitto.conf <<CONF
per_listener_settings false
allow_anonymous false
password_file $dir/passwd
acl_file $dir/acl
persistence true
persistence_location $dir/db/
autosave_interval 5
max_queued_messages 0
max_inflight_messages 32
log_dest stdout
log_type error
log_type warning
log_type notice
connection_messages true
user $user
listener 0 $dir/broker.sock
cafile $dir/ca.crt
certfile $dir/server.crt
keyfile $dir/server.key
tls_version tlsv1.2
listener 0 $dir/broker-cert.sock
cafile $dir/ca.crt
certfile $dir/server.crt
keyfile $dir/server.key
tls_version tlsv1.2
require_certificate true
use_identity_as_username true
CONF
