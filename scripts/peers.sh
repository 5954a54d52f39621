# Local peers for the demo and the benchmarks, sourced by their scripts:
# a test CA with a certificate for 127.0.0.1, Debian's unbound serving one
# zone over DNS-over-HTTPS, the DNS-over-QUIC peer of the tests in front of
# it, Debian's caddy serving DNS over HTTPS on HTTP/3 in front of an unbound,
# and the scripted whois registries of the tests.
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

# peers_unbound DIR ZONE_FILE ORIGIN PORT [TLS_PORT [PLAIN_PORT]]: unbound
# serving ORIGIN from ZONE_FILE over DoH on 127.0.0.1@PORT at /tavri, and
# over DNS over TLS and plain UDP and TCP on the other ports when given,
# with DIR's certificate; local data only, it never recurses.
peers_unbound() {
  local dir="$1" zone="$2" origin="$3" port="$4" listeners=(https="$4")
  [[ -n "${5:-}" ]] && listeners+=(tls="$5")
  [[ -n "${6:-}" ]] && listeners+=(plain="$6")
  sh "$peers_root/scripts/unbound-conf.sh" "$dir" "$zone" "$origin" "${listeners[@]}" \
    cert="$dir/server.pem" key="$dir/server.key" > "$dir/unbound.conf"
  unbound -d -c "$dir/unbound.conf" 2> "$dir/unbound.err" &
  peers_pids+=($!)
}

# peers_build_doq OUT: builds the DNS-over-QUIC peer of the tests
# (tests/addresscheck/dns/doq_peer, Go on Debian's quic-go) into OUT,
# offline, from the packaged sources.
peers_build_doq() {
  (cd "$peers_root/tests/addresscheck/dns/doq_peer" &&
    env GO111MODULE=off GOPATH="$peers_root/tests/addresscheck/dns/gopath:$(dirname "$1")/gopath:/usr/share/gocode" \
      GOPROXY=off GOFLAGS= \
      go build -o "$1" main.go)
}

# peers_doq PROGRAM DIR PORT UPSTREAM_PORT: the DoQ peer built by
# peers_build_doq on UDP 127.0.0.1:PORT with DIR's certificate, forwarding
# to unbound's plain port; waits up to 10 s until it is ready, false when it
# did not come up.
peers_doq() {
  local i
  "$1" -listen "127.0.0.1:$3" -upstream "127.0.0.1:$4" -cert "$2/server.pem" -key "$2/server.key" \
    -log "$2/doq.log" 2> "$2/doq.err" &
  peers_pids+=($!)
  for i in $(seq 100); do
    grep -q '^ready ' "$2/doq.log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# peers_unbound_h2c DIR ZONE_FILE ORIGIN PORT: unbound serving ORIGIN from
# ZONE_FILE over DoH without TLS (HTTP/2 alone) on 127.0.0.1@PORT at
# /tavri, for caddy in front of it; DIR is its own folder.
peers_unbound_h2c() {
  sh "$peers_root/scripts/unbound-conf.sh" "$1" "$2" "$3" h2c="$4" > "$1/unbound.conf"
  unbound -d -c "$1/unbound.conf" 2> "$1/unbound.err" &
  peers_pids+=($!)
}

# peers_caddy DIR PORT H2C_PORT CERT KEY: Debian's caddy serving
# https://127.0.0.1:PORT over HTTP/1.1, HTTP/2 and HTTP/3 (UDP, the same
# port) with CERT and KEY, passing every request to 127.0.0.1:H2C_PORT
# (peers_unbound_h2c); nothing of it is written outside DIR. Waits up to
# 20 s until it says it runs, false when it did not.
peers_caddy() {
  local dir="$1" i
  cat > "$dir/Caddyfile" <<CADDY
{
	admin off
	auto_https disable_redirects
	skip_install_trust
	storage file_system $dir/storage
	servers {
		protocols h1 h2 h3
	}
}

https://127.0.0.1:$2 {
	bind 127.0.0.1
	tls $4 $5
	reverse_proxy h2c://127.0.0.1:$3
}
CADDY
  HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    caddy run --config "$dir/Caddyfile" --adapter caddyfile > "$dir/caddy.out" 2> "$dir/caddy.err" &
  peers_pids+=($!)
  for i in $(seq 200); do
    grep -q '"server running"' "$dir/caddy.err" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# peers_whois CONFIG_JSON LOG: the scripted registries of tests/addresscheck/whois/fake_whois.js.
peers_whois() {
  node "$peers_root/tests/addresscheck/whois/fake_whois.js" "$1" "$2" > "$1.out" 2> "$1.err" &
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
