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

peers_root="$root"
# shellcheck source=scripts/peers.sh
source "$root/scripts/peers.sh"
trap peers_stop EXIT
rm -rf "$peers"
mkdir -p "$peers/run"
peers_certs "$peers" ec
peers_unbound "$peers" "$root/examples/demo/demo.zone" example. 18553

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
peers_whois "$peers/whois.json" "$peers/whois-queries.log"
if ! peers_ready 18553 "$peers/whois.json"; then
  echo "the demo's peers did not start:" >&2
  cat "$peers/unbound.err" "$peers/whois.json.err" >&2
  exit 1
fi

cp "$root/examples/demo.txt" "$peers/run/demo.txt"
cd "$peers/run"
"$dir/hostedby" demo.txt
