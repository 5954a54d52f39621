# Local peers for the demo and the benchmarks, sourced by their scripts:
# a test CA with a certificate for 127.0.0.1, Debian's unbound serving one
# zone over DNS-over-HTTPS, and the scripted whois registries of the tests.
# Every peer started is stopped by peers_stop (the scripts trap EXIT to it).

peers_pids=()

peers_stop() {
  local p
  for p in "${peers_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${peers_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  peers_pids=()
}

# peers_certs DIR KEY: DIR/ca.pem and DIR/server.{pem,key} for localhost and
# 127.0.0.1; KEY is "ec" (P-256) or "rsa" (2048 bits).
peers_certs() {
  local dir="$1" key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
  [[ "$2" == rsa ]] && key=(-newkey rsa:2048)
  (cd "$dir" &&
    openssl req -x509 "${key[@]}" -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=hostedby local CA" \
      -addext basicConstraints=critical,CA:TRUE 2>/dev/null &&
    openssl req "${key[@]}" -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 30 -extfile server.ext \
      -out server.pem 2>/dev/null)
}

# peers_unbound DIR ZONE_FILE ORIGIN PORT: unbound on 127.0.0.1@PORT serving
# ORIGIN from ZONE_FILE over DoH at /tavri, with DIR's certificate; local
# data only, it never recurses.
peers_unbound() {
  local dir="$1" zone="$2" origin="$3" port="$4"
  cat > "$dir/unbound.conf" <<CONF
server:
    directory: "$dir"
    chroot: ""
    username: ""
    pidfile: "$dir/unbound.pid"
    use-syslog: no
    logfile: ""
    verbosity: 0
    num-threads: 1
    incoming-num-tcp: 100
    interface: 127.0.0.1@$port
    https-port: $port
    http-endpoint: "/tavri"
    tls-service-key: "$dir/server.key"
    tls-service-pem: "$dir/server.pem"
    access-control: 127.0.0.0/8 allow
    module-config: "iterator"
    local-zone: "." refuse
    local-zone: "$origin" transparent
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
  unbound -d -c "$dir/unbound.conf" 2> "$dir/unbound.err" &
  peers_pids+=($!)
}

# peers_whois CONFIG_JSON LOG: the scripted registries of tests/whois/fake_whois.js.
peers_whois() {
  node "$peers_root/tests/whois/fake_whois.js" "$1" "$2" > "$1.out" 2> "$1.err" &
  peers_pids+=($!)
}

# peers_ready PORT WHOIS_CONFIG_JSON: waits up to 10 s for unbound's port and
# the registries; false when they did not come up.
peers_ready() {
  local i
  for i in $(seq 100); do
    if grep -q ready "$2.out" 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
