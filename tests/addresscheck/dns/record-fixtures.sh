#!/bin/sh
# Records real DNS answers as hex fixtures for the decoder's tests: Debian's
# unbound serves a small "test." zone from local data on loopback, and ask.py
# puts plain DNS questions to it over UDP and TCP.
#
# Needs root, unbound and python3. It moves itself into a private network
# namespace first, so nothing can reach beyond loopback.
#   sh tests/addresscheck/dns/record-fixtures.sh
set -eu

if [ "${HOSTEDBY_IN_NETNS:-}" != 1 ]; then
    exec unshare -n env HOSTEDBY_IN_NETNS=1 sh "$0" "$@"
fi
ip link set lo up

here=$(cd "$(dirname "$0")" && pwd)
out="$here/fixtures"
work=$(mktemp -d)
port=5353
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

cat >"$work/test.zone" <<'ZONE'
$ORIGIN test.
$TTL 300
@        SOA   ns.test. hostmaster.test. 2024010101 3600 600 86400 300
@        NS    ns.test.
ns       A     198.51.100.53
ns       AAAA  2001:db8::53
www      CNAME alias.test.
alias    CNAME web.test.
web      A     198.51.100.1
web      A     198.51.100.2
v6       AAAA  2001:db8::1:0:0:1
v6       AAAA  ::ffff:198.51.100.7
sub      NS    ns.sub.test.
ns.sub   A     203.0.113.53
ZONE

sh "$here/../../../scripts/unbound-conf.sh" "$work" "$work/test.zone" test. plain="$port" verbosity=1 \
    >"$work/unbound.conf"

unbound -d -c "$work/unbound.conf" 2>"$work/unbound.log" &
pid=$!

ask() {
    python3 "$here/ask.py" 127.0.0.1 "$port" "$@"
}

tries=0
until ask udp web.test. A >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -ge 50 ]; then
        echo "unbound did not come up" >&2
        cat "$work/unbound.log" >&2
        exit 1
    fi
    sleep 0.1
done

version=$(unbound -V | sed -n 's/^Version //p')

# record FILE DESCRIPTION ASK-ARGUMENTS...
record() {
    file=$1
    description=$2
    shift 2
    {
        echo "# $description"
        echo "# asked: $*; answered by unbound $version from an auth-zone for test."
        ask "$@"
    } >"$out/$file.hex"
    echo "recorded $file"
}

mkdir -p "$out"
record cname-chain-a "a CNAME chain to two A records" udp www.test. A
record aaaa "two AAAA records, one of them IPv4-mapped" tcp v6.test. AAAA
record nxdomain "NXDOMAIN with the SOA in the authority section" udp missing.test. A
record nodata "NOERROR without answers (no AAAA at web.test.), SOA in the authority section" udp web.test. AAAA
record referral "a referral: NS in the authority section, A glue in the additional section" udp host.sub.test. A --no-rd
record ns-glue "NS answer with A and AAAA of the server in the additional section" tcp test. NS
record edns-opt "A records asked with EDNS: an OPT record in the additional section" udp web.test. A --edns 1232

# The same answers seed the fuzz target's corpus.
corpus="$here/../../../fuzz/corpus/dnswire"
mkdir -p "$corpus"
for file in "$out"/*.hex; do
    name=$(basename "$file" .hex)
    grep -v '^#' "$file" | python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()))' \
        >"$corpus/$name.bin"
done
echo "seeded $corpus"
