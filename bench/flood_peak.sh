#!/usr/bin/env bash
# Peak memory and log size of a run against peers that flood: a whois root
# registry whose reply never ends short of WHOIS_MIB MiB (default 256) for
# ten names at once, and a resolver whose answer body is 20 MiB for one name.
# Prints the peak resident size (GNU time) and what the run wrote.
#
#   bench/flood_peak.sh BUILD_DIR [WHOIS_MIB]
# BUILD_DIR is a test build: its tests/hostedby_e2e (resolver https://127.0.0.1:18443
# trusting BUILD_DIR/e2e-peers/ca.pem, whois root 127.0.0.2). Needs root; runs
# in a private network namespace of its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: bench/flood_peak.sh BUILD_DIR [WHOIS_MIB]}" && pwd)"
mib="${2:-256}"
if [[ -z "${HOSTEDBY_IN_NETNS:-}" ]]; then
  exec unshare -n env HOSTEDBY_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

peers="$build/e2e-peers"
mkdir -p "$peers"
(cd "$work" &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out "$peers/ca.pem" -days 3650 -subj /CN=flood-ca 2>/dev/null &&
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null &&
  printf 'subjectAltName=IP:127.0.0.1\n' > san.ext &&
  openssl x509 -req -in server.csr -CA "$peers/ca.pem" -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
    -extfile san.ext 2>/dev/null)

cat > "$work/behaviours.json" <<JSON
{"flood.test.": {"action": "body", "hex": "00", "repeat": 20971520},
 "*": {"action": "answer", "A": ["198.51.100.77"]}}
JSON
node "$root/tests/doh/fake_resolver.js" "$work/server.pem" "$work/server.key" 127.0.0.1 18443 "$work/resolver.log" \
  "$work/behaviours.json" > "$work/resolver.out" 2>&1 &
pids+=($!)
printf '{"servers":[{"host":"127.0.0.2","port":43,"floodBytes":%d}]}\n' $((mib * 1024 * 1024)) > "$work/whois.json"
node "$root/tests/whois/fake_whois.js" "$work/whois.json" "$work/whois.log" > "$work/whois.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q ready "$work/whois.out" 2>/dev/null && grep -q ready "$work/resolver.log" 2>/dev/null && break
  sleep 0.1
done

{ for i in $(seq 10); do echo "whois$i.test"; done; echo flood.test; } > "$work/list.txt"
(cd "$work" && /usr/bin/time -f '%M %e' -o time.txt "$build/tests/hostedby_e2e" list.txt > stdout.txt 2>&1) || true
read -r peak wall < "$work/time.txt"
printf 'whois replies of %d MiB x 10 names at once, resolver body of 20 MiB x 3 attempts:\n' "$mib"
printf '  peak RSS %.1f MiB, wall %s s, logfile.log %d bytes, standard output %d bytes\n' \
  "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "$wall" "$(stat -c %s "$work/logfile.log")" "$(stat -c %s "$work/stdout.txt")"
grep -m1 "resolve .flood.test. (attempt 3)" "$work/logfile.log" | cut -c1-300 || true
grep -m1 "whois record for ip .198.51.100.77. (attempt 3)" "$work/logfile.log" | cut -c1-300 || true
