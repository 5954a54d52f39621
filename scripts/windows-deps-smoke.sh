#!/usr/bin/env bash
# Checks the QUIC libraries of the Windows deps prefix the way hostedby.exe
# uses them: builds scripts/windows-deps-smoke.cpp with the flags that
#   PKG_CONFIG_LIBDIR=PREFIX/lib/pkgconfig pkg-config --static --cflags --libs \
#     libngtcp2_crypto_gnutls libngtcp2 gnutls libnghttp3
# gives, linked -static; checks that it imports only Windows' own DLLs; and
# runs it under Wine, in a Wine prefix of its own that is removed afterwards.
#   scripts/windows-deps-smoke.sh [PREFIX]              link, imports, run
#   scripts/windows-deps-smoke.sh --link-only PREFIX    link and imports only
# Without PREFIX it takes scripts/windows-deps.sh's (building it if missing).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
triple=x86_64-w64-mingw32
run=true
if [[ "${1:-}" == --link-only ]]; then run=false; shift; fi
prefix="${1:-$("$root/scripts/windows-deps.sh")}"

log() { echo "windows-deps-smoke: $*" >&2; }

work="$(mktemp -d /tmp/hostedby-win-smoke.XXXXXX)"
wineserver=/usr/lib/wine/wineserver64
cleanup() {
  if [[ -d "$work/wineprefix" ]]; then
    WINEPREFIX="$work/wineprefix" timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

flags="$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH= pkg-config --static --cflags --libs \
  libngtcp2_crypto_gnutls libngtcp2 gnutls libnghttp3)"
read -r -a flags <<<"$flags"
"$triple-g++-posix" -std=c++17 -O2 -Wall -Wextra -Werror -DNGTCP2_STATICLIB -DNGHTTP3_STATICLIB \
  "$root/scripts/windows-deps-smoke.cpp" -o "$work/smoke.exe" -static "${flags[@]}"

# Windows' own DLLs that a static hostedby.exe may import; anything else (a
# libstdc++-6.dll, a libgnutls-30.dll) would have to be shipped beside it.
system_dlls=" kernel32.dll msvcrt.dll ws2_32.dll crypt32.dll ncrypt.dll bcrypt.dll advapi32.dll user32.dll "
imports="$("$triple-objdump" -p "$work/smoke.exe" | sed -n 's/^[[:space:]]*DLL Name: //p')"
for dll in $imports; do
  if [[ "$system_dlls" != *" ${dll,,} "* ]]; then
    log "the program imports $dll, which is not one of Windows' own DLLs"
    exit 1
  fi
done
log "links; imports only $(echo $imports)"
$run || exit 0

export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
# Wine's service processes inherit the standard streams of the first Wine
# program: that one gets none, and the server stays up for the run.
timeout 300 "$wine" wineboot --init </dev/null >/dev/null 2>&1 || { log "wineboot failed"; exit 1; }
timeout 60 "$wineserver" -w || true
"$wineserver" -p </dev/null >/dev/null 2>&1
status=0
timeout 120 "$wine" "$work/smoke.exe" </dev/null >"$work/out" 2>&1 || status=$?
sed 's/^/  /' "$work/out" >&2
if [[ $status -ne 0 ]]; then
  log "smoke.exe exited $status under Wine"
  exit 1
fi
log "smoke.exe ran under Wine and exited 0"
