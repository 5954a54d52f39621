#!/usr/bin/env bash
# Builds and runs the whole test suite.
#   scripts/test.sh          the suite, normal build
#   scripts/test.sh asan     the suite under AddressSanitizer + UBSan
#   scripts/test.sh tsan     the suite under ThreadSanitizer
# Tests run in a private network namespace: only loopback exists there, so
# nothing a test does can leave the machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
variant="${1:-plain}"
case "$variant" in
  plain) dir="$root/build-test"; extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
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
cd "$dir"
unshare -n sh -c 'ip link set lo up && ctest --output-on-failure -j2 --timeout 600'
