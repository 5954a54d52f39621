#!/usr/bin/env bash
# Builds and runs the whole test suite.
#   scripts/test.sh          the suite, normal build
#   scripts/test.sh asan     the suite under AddressSanitizer + UBSan
#   scripts/test.sh tsan     the suite under ThreadSanitizer
#   scripts/test.sh windows  the Windows build's suites under Wine, then the
#                            native tests of the real programs run on the
#                            Windows build's .exe files through Wine
# Tests run in a private network namespace: only loopback exists there, so
# nothing a test does can leave the machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
variant="${1:-plain}"
case "$variant" in
  # The normal build also builds the micro-benchmarks (bench/), so that a
  # change that breaks one is seen here, not when someone next measures.
  plain|windows) dir="$root/build-test"; extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOSTEDBY_BENCH=ON) ;;
  asan)  dir="$root/build-asan"; extra=(-DCMAKE_BUILD_TYPE=Debug -DHOSTEDBY_SANITIZE=address,undefined) ;;
  tsan)  dir="$root/build-tsan"; extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOSTEDBY_SANITIZE=thread) ;;
  *) echo "unknown variant $variant" >&2; exit 2 ;;
esac
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
# Most tests spend their time waiting on peers and time-outs, not on a core:
# ctest runs two per core.
export CTEST_PARALLEL_LEVEL=$(( 2 * $(nproc) ))
# The private namespace's loopback, and its range of ports for port 0 and
# clients' sockets above the ports that tests pick for their servers
# (tests/support: freePort), so that a client of one test never takes the
# port another test has picked and not yet bound.
netns='ip link set lo up && echo "40000 60999" >/proc/sys/net/ipv4/ip_local_port_range'
export netns
if [[ "$variant" != windows ]]; then
  cd "$dir"
  exec unshare -n sh -c "$netns && ctest --output-on-failure --timeout 600"
fi

win="$root/build-win-test"
"$root/scripts/build-windows.sh" "$win" -DHOSTEDBY_TESTS=ON
export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINE=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64 NATIVE="$dir" WIN="$win"
# The Wine server runs for the whole suite, started and primed with nothing
# on its standard streams: Wine's service processes inherit them, and ctest
# would otherwise wait for ever on a pipe they hold. Every Wine step has a
# time limit, so a hung Wine fails the run instead of blocking it.
#
# One Wine program, a cmd waiting on a pipe, lives as long as the suite.
# Otherwise Wine stops its desktop process about a second after the last
# program ends and starts it again for the next one, hundreds of times in a
# suite; a program that starts while the desktop goes away can fail before
# any of its code runs (a system DLL's start-up fails: exit code 66).
exec unshare -n sh -c '
  eval "$netns"
  hold="$WIN/wine-hold"
  cleanup() { exec 9>&-; timeout 30 "$WINESERVER" -k >/dev/null 2>&1 || true; rm -f "$hold"; }
  trap cleanup EXIT
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    timeout 300 "$WINE" wineboot --init </dev/null >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
    timeout 60 "$WINESERVER" -w || true
  fi
  # Windows are made by the null display driver: there is no display here,
  # and a console that a test makes for itself (its title is tested) needs
  # a window. Read when the Wine server starts.
  if ! grep -q "^\"Graphics\"=\"null\"" "$WINEPREFIX/user.reg" 2>/dev/null; then
    timeout 60 "$WINE" reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f </dev/null >/dev/null 2>&1 ||
      { echo "the display driver could not be set" >&2; exit 1; }
    timeout 60 "$WINESERVER" -w || true
  fi
  "$WINESERVER" -p </dev/null >/dev/null 2>&1
  timeout 120 "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || { echo "Wine does not start" >&2; exit 1; }
  rm -f "$hold" && mkfifo "$hold"
  "$WINE" cmd /c "set /p x=" <"$hold" >/dev/null 2>&1 &
  exec 9>"$hold"
  status=0
  (cd "$WIN" && timeout 3000 ctest --output-on-failure --timeout 300 9>&-) || status=1
  (cd "$NATIVE" && HOSTEDBY_TEST_WINDOWS_BUILD="$WIN" timeout 3000 \
     ctest --output-on-failure --timeout 600 -R "^(Program|EndToEnd|Interrupt)\." 9>&-) || status=1
  exit $status'
