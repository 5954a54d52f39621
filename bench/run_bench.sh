#!/usr/bin/env bash
# The whole program's cost per name: a Release build pointed at local peers
# (unbound over DNS-over-HTTPS with an RSA test certificate, quick scripted
# registries that find the marker for every name) runs on N names under GNU
# time. Prints the wall time against the pacing floor, CPU time per name and
# peak resident size, and, for scale, the CPU time per name of kdig +https
# run once per name against the same resolver.
#
#   bench/run_bench.sh [N] [RUNS]      N names (default 60), RUNS runs (default 3)
# HOSTEDBY_BENCH_PROGRAM names another build of the program to measure (say,
# of an earlier commit, built with the settings below), for figures before
# and after a change.
# Needs root; runs in a private network namespace of its own and writes only
# into build-bench/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
n="${1:-60}"
runs="${2:-3}"
dir="$root/build-bench"
peers="$dir/bench-peers"

if [[ -z "${HOSTEDBY_BENCH_INSIDE:-}" ]]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTEDBY_TESTS=OFF \
    -DHOSTEDBY_RESOLVER=https://127.0.0.1:18663/tavri -DHOSTEDBY_WHOIS_ROOT=127.0.0.2 \
    -DHOSTEDBY_WHOIS_ARIN=127.0.0.4 -DHOSTEDBY_CA_FILE="$peers/ca.pem" >/dev/null
  cmake --build "$dir" --target hostedby >/dev/null
  exec unshare -n env HOSTEDBY_BENCH_INSIDE=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

peers_root="$root"
# shellcheck source=scripts/peers.sh
source "$root/scripts/peers.sh"
trap peers_stop EXIT
rm -rf "$peers"
mkdir -p "$peers/run"
peers_certs "$peers" rsa

{
  printf '$ORIGIN bench.\n$TTL 300\n@ IN SOA ns.bench. hostmaster.bench. 1 3600 600 86400 300\n@ IN NS ns.bench.\n'
  printf 'ns IN A 127.0.0.53\n'
  for i in $(seq "$n"); do printf 'n%d IN A 198.51.100.%d\n' "$i" $((i % 250 + 1)); done
} > "$peers/bench.zone"
for i in $(seq "$n"); do echo "n$i.bench"; done > "$peers/run/list.txt"
peers_unbound "$peers" "$peers/bench.zone" bench. 18663

printf 'refer:        127.0.0.3\n\nwhois:        127.0.0.3\n' > "$peers/root.txt"
printf 'inetnum:        198.51.100.0 - 198.51.100.255\nnetname:        BRISKFEN-NET\nsource:         BENCH\n' \
  > "$peers/registry.txt"
cat > "$peers/whois.json" <<JSON
{"servers": [{"host": "127.0.0.2", "port": 43, "replyFile": "$peers/root.txt"},
             {"host": "127.0.0.3", "port": 43, "replyFile": "$peers/registry.txt"}]}
JSON
peers_whois "$peers/whois.json" "$peers/whois-queries.log"
peers_ready 18663 "$peers/whois.json" || { cat "$peers/unbound.err" "$peers/whois.json.err" >&2; exit 1; }

floor=$(awk -v n="$n" 'BEGIN { print n * 0.1 + int((n + 9) / 10) * 0.2 }')
printf 'hostedby on %d names (pacing floor %.1f s), %d runs:\n' "$n" "$floor" "$runs"
for r in $(seq "$runs"); do
  (cd "$peers/run" && /usr/bin/time -f '%e %U %S %M' -o time.txt "${HOSTEDBY_BENCH_PROGRAM:-$dir/hostedby}" list.txt \
    > /dev/null)
  read -r wall user sys kib < "$peers/run/time.txt"
  found=$(grep -c "^Mention of" "$peers/run/logfile.log" || true)
  awk -v w="$wall" -v f="$floor" -v u="$user" -v s="$sys" -v k="$kib" -v n="$n" -v found="$found" -v r="$r" \
    'BEGIN { printf "  run %d: wall/floor %.3f, CPU %.2f ms a name, peak RSS %.1f MiB, %d of %d found\n",
             r, w / f, (u + s) * 1000 / n, k / 1024, found, n }'
done

# kdig, one process per name, as a user would script it.
kn=$(( n < 200 ? n : 200 ))
cpu=0
for i in $(seq "$kn"); do
  /usr/bin/time -f '%U %S' -o "$peers/kdig.time" kdig +https=/tavri +https-get +tls-ca="$peers/ca.pem" \
    +tls-hostname=localhost @127.0.0.1 -p 18663 "n$i.bench" A > /dev/null
  cpu=$(awk -v c="$cpu" '{ print c + $1 + $2 }' "$peers/kdig.time")
done
awk -v c="$cpu" -v n="$kn" 'BEGIN { printf "kdig +https, one process per name (%d names): CPU %.2f ms a name\n", n, c * 1000 / n }'
