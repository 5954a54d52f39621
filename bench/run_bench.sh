#!/usr/bin/env bash
# The whole program's cost per name: a Release build pointed at local peers
# (unbound serving one zone over DNS over HTTPS, DNS over TLS and plain UDP
# and TCP with an RSA test certificate, caddy serving it over HTTP/3 in front
# of a second unbound, quick scripted registries that find
# the marker for every name) runs on N names under bench/rusage.c (the
# kernel's own account of the child, to the microsecond). Prints the wall
# time against the pacing floor, CPU time per name and peak resident size,
# and, for scale, the CPU time per name of kdig run once per name against
# the same resolver over the same kind.
#
#   bench/run_bench.sh [KIND] [N] [RUNS] [SECONDS]
#       KIND: the resolver's kind, https (the default), h3, tls, quic, tcp
#       or udp, or all of them one after the other, with a table at the end
#       (quic asks the DoQ peer of the tests, in front of the same unbound;
#       h3 asks caddy, in front of an unbound of the same zone that serves
#       DoH without TLS; kdig speaks neither DNS over QUIC nor HTTP/3);
#       N names (default 60), RUNS runs (default 3); with SECONDS, each run
#       is stopped after that long (for the peak of a list too long to run
#       through: the whole list is read before the first name starts).
# HOSTEDBY_BENCH_ADDRESSES=A and HOSTEDBY_BENCH_BLOCKS=B put the names on A
# addresses (round robin) in B blocks of the root registry, which names the
# block beside each referral, as a list of real domains on shared hosting
# would be; the run then also prints the whois queries that reached the root
# and the registry. Without them, every name of a batch has an address of its
# own and the root names no block.
# HOSTEDBY_BENCH_PROGRAM names another build of the program to measure (say,
# of an earlier commit, built with the settings below for the one KIND
# asked), for figures before and after a change. HOSTEDBY_BENCH_PROFILE=FILE
# also records the first run with perf (cpu-clock, call graphs) into FILE,
# for `perf report -i FILE`; that run's own figures then include perf.
# Needs root; runs in a private network namespace of its own and writes only
# into build-bench/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kinds=(https)
if [[ -z "${HOSTEDBY_BENCH_INSIDE:-}" ]]; then
  case "${1:-}" in
    https|h3|tls|quic|tcp|udp) kinds=("$1"); shift ;;
    all) kinds=(https h3 tls quic tcp udp); shift ;;
  esac
fi
dir="$root/build-bench"
peers="$dir/bench-peers"
# unbound's ports: DNS over HTTPS, DNS over TLS, plain UDP and TCP; the DoQ
# peer's; caddy's (HTTP/3) and the second unbound's behind it (DoH without
# TLS).
port_https=18663 port_tls=18664 port_plain=18665 port_quic=18666 port_h3=18667 port_h2c=18668
addresses="${HOSTEDBY_BENCH_ADDRESSES:-}"
blocks="${HOSTEDBY_BENCH_BLOCKS:-1}"
if [[ -n "$addresses" ]] && (( blocks < 1 || blocks > 16 || addresses < blocks || addresses > 15 * blocks )); then
  echo "HOSTEDBY_BENCH_BLOCKS must be 1 to 16 and HOSTEDBY_BENCH_ADDRESSES from it to 15 times it" >&2
  exit 2
fi

resolver_of() {
  case "$1" in
    https) echo "https://127.0.0.1:$port_https/tavri" ;;
    h3) echo "h3://127.0.0.1:$port_h3/tavri" ;;
    tls) echo "tls://127.0.0.1:$port_tls" ;;
    quic) echo "quic://127.0.0.1:$port_quic" ;;
    tcp) echo "tcp://127.0.0.1:$port_plain" ;;
    udp) echo "udp://127.0.0.1:$port_plain" ;;
  esac
}

# kdig's options for asking the same server over the same kind.
kdig_of() {
  case "$1" in
    https) echo "+https=/tavri +https-get +tls-ca=$peers/ca.pem +tls-hostname=localhost -p $port_https" ;;
    tls) echo "+tls +tls-ca=$peers/ca.pem +tls-hostname=localhost -p $port_tls" ;;
    tcp) echo "+tcp -p $port_plain" ;;
    udp) echo "+notcp -p $port_plain" ;;
  esac
}

if [[ -z "${HOSTEDBY_BENCH_INSIDE:-}" ]]; then
  "$root/scripts/install-deps.sh"
  if [[ -n "${HOSTEDBY_BENCH_PROFILE:-}" ]] && ! command -v perf >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends linux-perf
  fi
  # One program per kind: the resolver's address is fixed at build time, so
  # only the settings are built anew for each.
  for kind in "${kinds[@]}"; do
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTEDBY_TESTS=OFF \
      -DHOSTEDBY_RESOLVER="$(resolver_of "$kind")" -DHOSTEDBY_WHOIS_ROOT=127.0.0.2 \
      -DHOSTEDBY_WHOIS_ARIN=127.0.0.4 -DHOSTEDBY_CA_FILE="$peers/ca.pem" >/dev/null
    cmake --build "$dir" --target hostedby >/dev/null
    cp "$dir/hostedby" "$dir/hostedby-$kind"
    if [[ "$kind" == quic ]]; then
      peers_root="$root"
      # shellcheck source=scripts/peers.sh
      source "$root/scripts/peers.sh"
      peers_build_doq "$dir/doq-peer"
    fi
  done
  cc -O2 -Wall -Wextra -Werror -o "$dir/rusage" "$root/bench/rusage.c"
  exec unshare -n env HOSTEDBY_BENCH_INSIDE=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "${kinds[@]}" "$@"
fi

# Inside, the kinds come first again, then N, RUNS and SECONDS.
kinds=()
while [[ $# -gt 0 && "$1" =~ ^(https|h3|tls|quic|tcp|udp)$ ]]; do kinds+=("$1"); shift; done
n="${1:-60}"
runs="${2:-3}"
limit="${3:-}"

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
  # Names of 31 characters, as in a list of real host names.
  if [[ -n "$addresses" ]]; then
    # Block b holds the addresses 198.51.100.(16b+1) to (16b+k).
    awk -v n="$n" -v a="$addresses" -v b="$blocks" 'BEGIN { for (i = 1; i <= n; i++) { j = (i - 1) % a;
      printf "n%06d.hostedby-namelist IN A 198.51.100.%d\n", i, (j % b) * 16 + int(j / b) + 1 } }'
  else
    awk -v n="$n" 'BEGIN { for (i = 1; i <= n; i++) printf "n%06d.hostedby-namelist IN A 198.51.100.%d\n", i, i % 250 + 1 }'
  fi
} > "$peers/bench.zone"
awk -v n="$n" 'BEGIN { for (i = 1; i <= n; i++) printf "n%06d.hostedby-namelist.bench\n", i }' > "$peers/run/list.txt"
peers_unbound "$peers" "$peers/bench.zone" bench. "$port_https" "$port_tls" "$port_plain"

printf 'refer:        127.0.0.3\n\nwhois:        127.0.0.3\n' > "$peers/root.txt"
printf 'inetnum:        198.51.100.0 - 198.51.100.255\nnetname:        BRISKFEN-NET\nsource:         BENCH\n' \
  > "$peers/registry.txt"
rootReplies=""
if [[ -n "$addresses" ]]; then
  for ((b = 0; b < blocks; b++)); do
    printf 'refer:        127.0.0.3\n\ninetnum:      198.51.100.%d - 198.51.100.%d\n\nwhois:        127.0.0.3\n' \
      $((16 * b)) $((16 * b + 15)) > "$peers/root-$b.txt"
  done
  rootReplies=$(awk -v a="$addresses" -v b="$blocks" -v dir="$peers" 'BEGIN { sep = "";
    for (j = 0; j < a; j++) { printf "%s\"198.51.100.%d\": \"%s/root-%d.txt\"", sep, (j % b) * 16 + int(j / b) + 1, dir, j % b; sep = ", " } }')
fi
cat > "$peers/whois.json" <<JSON
{"servers": [{"host": "127.0.0.2", "port": 43, "replyFile": "$peers/root.txt", "repliesFiles": {$rootReplies}},
             {"host": "127.0.0.3", "port": 43, "replyFile": "$peers/registry.txt"}]}
JSON
peers_whois "$peers/whois.json" "$peers/whois-queries.log"
peers_ready "$port_https" "$peers/whois.json" || { cat "$peers/unbound.err" "$peers/whois.json.err" >&2; exit 1; }
if [[ " ${kinds[*]} " == *" quic "* ]]; then
  peers_doq "$dir/doq-peer" "$peers" "$port_quic" "$port_plain" || { cat "$peers/doq.err" >&2; exit 1; }
fi
if [[ " ${kinds[*]} " == *" h3 "* ]]; then
  mkdir -p "$peers/h3"
  peers_unbound_h2c "$peers/h3" "$peers/bench.zone" bench. "$port_h2c"
  peers_caddy "$peers/h3" "$port_h3" "$port_h2c" "$peers/server.pem" "$peers/server.key" ||
    { cat "$peers/h3/caddy.err" "$peers/h3/unbound.err" >&2; exit 1; }
fi

floor=$(awk -v n="$n" 'BEGIN { print n * 0.1 + int((n + 9) / 10) * 0.2 }')
list_bytes=$(stat -c %s "$peers/run/list.txt")
kn=$(( n < 200 ? n : 200 ))
head -n "$kn" "$peers/run/list.txt" > "$peers/kdig.list"
table=()
for kind in "${kinds[@]}"; do
  printf 'hostedby over %s on %d names (list file %d bytes, pacing floor %.1f s), %d runs:\n' \
    "$kind" "$n" "$list_bytes" "$floor" "$runs"
  cpus=() peaks=()
  for r in $(seq "$runs"); do
    program=("${HOSTEDBY_BENCH_PROGRAM:-$dir/hostedby-$kind}" list.txt)
    if [[ -n "${HOSTEDBY_BENCH_PROFILE:-}" && "$r" == 1 ]]; then
      program=(perf record -q -e cpu-clock -F 4999 --call-graph dwarf,16384 -o "$(realpath "$HOSTEDBY_BENCH_PROFILE")" -- "${program[@]}")
    fi
    : > "$peers/whois-queries.log"
    (cd "$peers/run" && "$dir/rusage" time.txt ${limit:+-t "$limit"} -- "${program[@]}")
    read -r wall user sys kib < "$peers/run/time.txt"
    found=$(grep -c "^Mention of" "$peers/run/logfile.log" || true)
    if [[ -n "$limit" ]]; then
      # Stopped part-way: CPU per name over the names done, no pacing figure.
      awk -v u="$user" -v s="$sys" -v k="$kib" -v n="$n" -v found="$found" -v r="$r" -v w="$wall" \
        'BEGIN { printf "  run %d: stopped after %.0f s, %d of %d names found by then, CPU %.2f ms a name, peak RSS %.1f MiB\n",
                 r, w, found, n, found ? (u + s) * 1000 / found : 0, k / 1024 }'
      continue
    fi
    awk -v w="$wall" -v f="$floor" -v u="$user" -v s="$sys" -v k="$kib" -v n="$n" -v found="$found" -v r="$r" \
      'BEGIN { printf "  run %d: wall/floor %.3f, CPU %.2f ms a name, peak RSS %.1f MiB, %d of %d found\n",
               r, w / f, (u + s) * 1000 / n, k / 1024, found, n }'
    if [[ -n "$addresses" ]]; then
      printf '    %d names on %d addresses in %d blocks: wall %.1f s, CPU %.2f s; whois queries: %d to the root, %d to the registry\n' \
        "$n" "$addresses" "$blocks" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" \
        "$(grep -c '^127.0.0.2:43 ' "$peers/whois-queries.log" || true)" "$(grep -c '^127.0.0.3:43 ' "$peers/whois-queries.log" || true)"
    fi
    cpus+=("$(awk -v u="$user" -v s="$sys" -v n="$n" 'BEGIN { printf "%.2f", (u + s) * 1000 / n }')")
    peaks+=("$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')")
  done

  # kdig, one process per name, as a user would script it, over the same kind.
  if [[ "$kind" == quic || "$kind" == h3 ]]; then
    kdig_cpu="-"
    printf 'kdig speaks neither DNS over QUIC nor HTTP/3\n'
  else
    # shellcheck disable=SC2046
    "$dir/rusage" "$peers/kdig.time" -n "$peers/kdig.list" -- kdig $(kdig_of "$kind") @127.0.0.1 "{}" A
    read -r _ user sys _ < "$peers/kdig.time"
    kdig_cpu=$(awk -v u="$user" -v s="$sys" -v n="$kn" 'BEGIN { printf "%.2f", (u + s) * 1000 / n }')
    printf 'kdig over %s, one process per name (%d names): CPU %s ms a name\n' "$kind" "$kn" "$kdig_cpu"
  fi
  range() { printf '%s\n' "$@" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print (lo == hi ? lo : lo " to " hi) }'; }
  if [[ ${#cpus[@]} -gt 0 ]]; then
    table+=("$(printf '| %s | %s | %s | %s |' "$kind" "$(range "${cpus[@]}")" "$(range "${peaks[@]}")" "$kdig_cpu")")
  fi
done

if [[ ${#table[@]} -gt 0 ]]; then
  printf '\n%d names, %d runs each (the range over the runs):\n\n' "$n" "$runs"
  printf '| kind | hostedby CPU ms a name | hostedby peak RSS MiB | kdig CPU ms a name |\n|---|---|---|---|\n'
  printf '%s\n' "${table[@]}"
fi
