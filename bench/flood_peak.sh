#!/usr/bin/env bash
# Peak memory and log size of runs against peers that flood. First a whois
# root registry whose reply never ends short of WHOIS_MIB MiB (default 256)
# for ten names at once, and a resolver whose answer body is 20 MiB for one
# name. Then a chain of whois replies that each stay just under the 1 MiB
# that one reply may hold: the root's, the registry's and its referral's, for
# ten names on ten addresses at once. Prints the peak resident size (GNU
# time) and what each run wrote.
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

# Each name on an address of its own, so that every name makes its own
# whois fetch.
{
  printf '{"flood.test.": {"action": "body", "hex": "00", "repeat": 20971520}'
  for i in $(seq 10); do
    printf ',\n "whois%d.test.": {"action": "answer", "A": ["198.51.100.%d"]}' "$i" "$i"
    printf ',\n "chain%d.test.": {"action": "answer", "A": ["203.0.113.%d"]}' "$i" "$i"
  done
  printf ',\n "*": {"action": "answer", "A": ["198.51.100.77"]}}\n'
} > "$work/behaviours.json"
node "$root/tests/addresscheck/dns/fake_resolver.js" "$work/server.pem" "$work/server.key" 127.0.0.1 18443 "$work/resolver.log" \
  "$work/behaviours.json" > "$work/resolver.out" 2>&1 &
pids+=($!)
printf '{"servers":[{"host":"127.0.0.2","port":43,"floodBytes":%d}]}\n' $((mib * 1024 * 1024)) > "$work/whois.json"
node "$root/tests/addresscheck/whois/fake_whois.js" "$work/whois.json" "$work/whois.log" > "$work/whois.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q ready "$work/whois.out" 2>/dev/null && grep -q ready "$work/resolver.log" 2>/dev/null && break
  sleep 0.1
done

# run LIST: runs the program on the names of LIST in $work/run-LIST and
# prints its peak and what it wrote.
run() {
  mkdir -p "$work/run-$1"
  cp "$work/$1" "$work/run-$1/list.txt"
  (cd "$work/run-$1" && /usr/bin/time -f '%M %e' -o time.txt "$build/tests/hostedby_e2e" list.txt > stdout.txt 2>&1) || true
  read -r peak wall < "$work/run-$1/time.txt"
  printf '  peak RSS %.1f MiB, wall %s s, logfile.log %d bytes, standard output %d bytes\n' \
    "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "$wall" "$(stat -c %s "$work/run-$1/logfile.log")" \
    "$(stat -c %s "$work/run-$1/stdout.txt")"
}

{ for i in $(seq 10); do echo "whois$i.test"; done; echo flood.test; } > "$work/flood"
printf 'whois replies of %d MiB x 10 names at once, resolver body of 20 MiB x 3 attempts:\n' "$mib"
run flood
grep -m1 "resolve .flood.test. (attempt 3)" "$work/run-flood/logfile.log" | cut -c1-300 || true
grep -m1 "whois record for ip .198.51.100.1. (attempt 3)" "$work/run-flood/logfile.log" | cut -c1-300 || true

# The chain: every reply just under what one reply may hold (1 MiB), the
# registry's naming a referral; all three are asked only where each reply is
# held alone. The registry and the referral answer after 0.6 s each, so that
# the fetches of the ten names are under way at the same time.
kill "${pids[1]}" 2>/dev/null || true
wait "${pids[1]}" 2>/dev/null || true
under=$((1024 * 1024 - 4096))
cat > "$work/chain.json" <<JSON
{"servers":[{"host":"127.0.0.2","port":43,"replyHex":"$(printf 'refer: 127.0.0.3\n' | od -An -tx1 | tr -d ' \n')","padBytes":$under},
            {"host":"127.0.0.3","port":43,"replyHex":"$(printf 'ReferralServer: whois://127.0.0.5:4321\n' | od -An -tx1 | tr -d ' \n')","padBytes":$under,"delayMs":600},
            {"host":"127.0.0.5","port":4321,"replyHex":"$(printf 'netname: BRISKFEN\n' | od -An -tx1 | tr -d ' \n')","padBytes":$under,"delayMs":600}]}
JSON
rm -f "$work/whois.out"
node "$root/tests/addresscheck/whois/fake_whois.js" "$work/chain.json" "$work/chain.log" > "$work/whois.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/whois.out" 2>/dev/null && break; sleep 0.1; done
for i in $(seq 10); do echo "chain$i.test"; done > "$work/chain"
printf 'whois chains of three replies just under 1 MiB each, 10 names on 10 addresses at once:\n'
run chain
printf '  whois queries: %d to the root, %d to the registry, %d to the referral\n' \
  "$(grep -c '^127.0.0.2:43 ' "$work/chain.log" || true)" "$(grep -c '^127.0.0.3:43 ' "$work/chain.log" || true)" \
  "$(grep -c '^127.0.0.5:4321 ' "$work/chain.log" || true)"
grep -m1 "whois record for ip .203.0.113.1. (attempt 3)" "$work/run-chain/logfile.log" | cut -c1-300 || true
