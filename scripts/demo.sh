#!/usr/bin/env bash
# Shows hostedby at work without a network: builds a demo variant of the
# program whose resolver and registries are local peers, and runs it on
# examples/demo.txt inside a private network namespace. The peers are
# Debian's unbound serving examples/demo/demo.zone over DNS-over-HTTPS with
# a certificate made for the run, and scripted whois registries answering
# with the records in examples/demo/whois/: a root registry that refers
# onward, a registry in RIPE style, one in ARIN style ("n + ADDRESS", with
# an RWhois referral), and a registry that is down.
#
#   scripts/demo.sh
#
# Everything it starts, it stops. It writes only into build-demo/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build-demo"
peers="$dir/demo-peers"

if [[ -z "${HOSTEDBY_DEMO_INSIDE:-}" ]]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTEDBY_TESTS=OFF \
    -DHOSTEDBY_RESOLVER=https://127.0.0.1:18553/tavri -DHOSTEDBY_WHOIS_ROOT=127.0.0.2 \
    -DHOSTEDBY_WHOIS_ARIN=127.0.0.4 -DHOSTEDBY_CA_FILE="$peers/ca.pem" >/dev/null
  cmake --build "$dir" --target hostedby >/dev/null
  exec unshare -n env HOSTEDBY_DEMO_INSIDE=1 bash -c 'ip link set lo up && exec "$0"' "$0"
fi

rm -rf "$peers"
mkdir -p "$peers/run"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# A CA of the run's own and a certificate for 127.0.0.1 signed by it.
(cd "$peers" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30 \
    -subj "/CN=hostedby demo CA" -addext basicConstraints=critical,CA:TRUE 2>/dev/null &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
    -subj /CN=localhost 2>/dev/null &&
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 30 -extfile server.ext \
    -out server.pem 2>/dev/null)

cat > "$peers/unbound.conf" <<CONF
server:
    directory: "$peers"
    chroot: ""
    username: ""
    pidfile: "$peers/unbound.pid"
    use-syslog: no
    logfile: ""
    verbosity: 0
    num-threads: 1
    interface: 127.0.0.1@18553
    https-port: 18553
    http-endpoint: "/tavri"
    tls-service-key: "$peers/server.key"
    tls-service-pem: "$peers/server.pem"
    access-control: 127.0.0.0/8 allow
    module-config: "iterator"
    local-zone: "." refuse
    local-zone: "example." transparent
auth-zone:
    name: "example."
    zonefile: "$root/examples/demo/demo.zone"
    for-downstream: yes
    for-upstream: no
    fallback-enabled: no
forward-zone:
    name: "."
    forward-addr: 127.0.0.1@9
CONF
unbound -d -c "$peers/unbound.conf" 2> "$peers/unbound.err" &
pids+=($!)

w="$root/examples/demo/whois"
cat > "$peers/whois.json" <<JSON
{"servers": [
  {"host": "127.0.0.2", "port": 43, "replyFile": "$w/root-ripe.txt",
   "repliesFiles": {"198.51.100.20": "$w/root-arin.txt", "203.0.113.99": "$w/root-broken.txt"}},
  {"host": "127.0.0.3", "port": 43, "replyFile": "$w/ripe-other.txt",
   "repliesFiles": {"198.51.100.10": "$w/ripe-briskfen.txt"}},
  {"host": "127.0.0.4", "port": 43, "replyFile": "$w/arin-rwhois.txt"},
  {"host": "127.0.0.5", "port": 4321, "replyFile": "$w/rwhois-briskfen.txt"}
]}
JSON
node "$root/tests/whois/fake_whois.js" "$peers/whois.json" "$peers/whois-queries.log" \
  > "$peers/whois.out" 2> "$peers/whois.err" &
pids+=($!)

ready() {
  grep -q ready "$peers/whois.out" 2>/dev/null &&
    (exec 3<>/dev/tcp/127.0.0.1/18553) 2>/dev/null
}
for _ in $(seq 100); do ready && break; sleep 0.1; done
if ! ready; then
  echo "the demo's peers did not start:" >&2
  cat "$peers/unbound.err" "$peers/whois.err" >&2
  exit 1
fi

cp "$root/examples/demo.txt" "$peers/run/demo.txt"
cd "$peers/run"
"$dir/hostedby" demo.txt
