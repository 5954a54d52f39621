#!/bin/sh
# Writes to standard output the configuration of the local unbound that the
# tests, the demo, the benchmarks and the recording of DNS fixtures start:
# one zone from local data, answered over the listeners asked for, and
# nothing else: "." is refused and forwarded nowhere reachable, so it never
# recurses and nothing leaves the machine. The one place this is written.
#
#   scripts/unbound-conf.sh DIR ZONE_FILE ORIGIN [https=PORT | h2c=PORT]
#                           [tls=PORT] [plain=PORT] [cert=PEM key=KEY]
#                           [verbosity=N]
#     DIR        unbound's directory (its pid file goes there)
#     https=     DNS over HTTPS on 127.0.0.1@PORT, path /tavri   (needs cert, key)
#     h2c=       the same without TLS (HTTP/2 alone), for an HTTP server in
#                front of it; unbound has one DoH port, either kind
#     tls=       DNS over TLS on 127.0.0.1@PORT                  (needs cert, key)
#     plain=     plain DNS over UDP and TCP on 127.0.0.1@PORT
set -eu
dir="$1" zone="$2" origin="$3"
shift 3
https="" h2c="" tls="" plain="" cert="" key="" verbosity=0
for arg in "$@"; do
  case "$arg" in
    https=*) https="${arg#https=}" ;;
    h2c=*) h2c="${arg#h2c=}" ;;
    tls=*) tls="${arg#tls=}" ;;
    plain=*) plain="${arg#plain=}" ;;
    cert=*) cert="${arg#cert=}" ;;
    key=*) key="${arg#key=}" ;;
    verbosity=*) verbosity="${arg#verbosity=}" ;;
    *) echo "unbound-conf.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done
if [ -n "$https" ] && [ -n "$h2c" ]; then
  echo "unbound-conf.sh: https= and h2c= name the one DoH port" >&2
  exit 2
fi
if { [ -n "$https" ] || [ -n "$tls" ]; } && { [ -z "$cert" ] || [ -z "$key" ]; }; then
  echo "unbound-conf.sh: https= and tls= need cert= and key=" >&2
  exit 2
fi

cat <<CONF
server:
    directory: "$dir"
    chroot: ""
    username: ""
    pidfile: "$dir/unbound.pid"
    use-syslog: no
    logfile: ""
    verbosity: $verbosity
    num-threads: 1
    incoming-num-tcp: 100
    so-reuseport: no
    do-ip6: no
    rrset-roundrobin: no
    access-control: 127.0.0.0/8 allow
    module-config: "iterator"
    local-zone: "." refuse
    local-zone: "$origin" transparent
CONF
# Each port needs its own interface line; the service key and certificate
# serve DNS over HTTPS and DNS over TLS alike.
if [ -n "$https" ]; then
  printf '    interface: 127.0.0.1@%s\n    https-port: %s\n    http-endpoint: "/tavri"\n' "$https" "$https"
fi
if [ -n "$h2c" ]; then
  printf '    interface: 127.0.0.1@%s\n    https-port: %s\n    http-endpoint: "/tavri"\n    http-notls-downstream: yes\n' \
    "$h2c" "$h2c"
fi
if [ -n "$tls" ]; then
  printf '    interface: 127.0.0.1@%s\n    tls-port: %s\n' "$tls" "$tls"
fi
if [ -n "$plain" ]; then
  printf '    interface: 127.0.0.1@%s\n    port: %s\n' "$plain" "$plain"
fi
if [ -n "$cert" ]; then
  printf '    tls-service-key: "%s"\n    tls-service-pem: "%s"\n' "$key" "$cert"
fi
cat <<CONF
auth-zone:
    name: "$origin"
    zonefile: "$zone"
    for-downstream: yes
    for-upstream: no
    fallback-enabled: no
forward-zone:
    name: "."
    forward-addr: 127.0.0.1@9
CONF
