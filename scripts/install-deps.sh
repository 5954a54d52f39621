#!/usr/bin/env bash
# Installs every package that building, running and testing hostedby needs,
# from Debian's archive. Safe to run again: it installs only what is missing.
#   scripts/install-deps.sh            the Linux build, its tests and tools
#   scripts/install-deps.sh windows    also the Windows build and Wine
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config ccache dpkg-dev
  libfmt-dev libcurl4-openssl-dev libssl-dev
  # DNS over QUIC: ngtcp2 with its GnuTLS helper (GnuTLS does the QUIC
  # handshake; certificates are still checked by OpenSSL); HTTP/3 on it:
  # nghttp3
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libnghttp3-dev
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang-19 libclang-rt-19-dev llvm-19
  # test peers and tools used by the tests
  nodejs openssl unbound dnsdist knot-dnsutils iproute2 util-linux whois time
  # the DNS-over-QUIC and HTTP/3 test peers, built offline from Debian's Go
  # packages; caddy, a real HTTP/3 server in front of unbound
  golang-go golang-github-lucas-clemente-quic-go-dev caddy
)

# "windows": also what the Windows build and its tests under Wine need.
if [[ "${1:-}" == windows ]]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 wine libgnutls30
             # GMP, nettle and GnuTLS (scripts/windows-deps.sh): Debian's
             # patches change their configure.ac and Makefile.am, which are
             # generated anew; m4 also turns their assembly into code
             m4 autoconf automake libtool)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    # A newer Node.js from elsewhere counts as installed.
    if [[ "$p" == nodejs ]] && command -v node >/dev/null; then continue; fi
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
# unbound and dnsdist come with system services; the tests start their own
# instances, so keep the package scripts from starting them. The policy file
# exists only while this script installs: the machine's own service policy
# is left as it was found.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
