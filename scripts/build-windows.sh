#!/usr/bin/env bash
# Builds hostedby.exe for Windows x86-64 on Debian: one static file that
# imports only Windows' own DLLs.
#   scripts/build-windows.sh DIR [-DHOSTEDBY_...=... ...] [-DHOSTEDBY_TESTS=ON]
# Installs what is missing (MinGW-w64, Wine), builds the static libraries once
# per machine (scripts/windows-deps.sh), then configures DIR with the
# project's toolchain file and the given settings and builds DIR/hostedby.exe
# and DIR/hostedby-VERSION-win64.zip. HOSTEDBY_CA_FILE takes a Windows path.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:?usage: scripts/build-windows.sh DIR [-DHOSTEDBY_...=... ...]}"
shift
"$root/scripts/install-deps.sh" windows
deps="$("$root/scripts/windows-deps.sh")"
# Libraries found for another prefix stay in the CMake cache: start afresh.
if [[ -f "$dir/CMakeCache.txt" ]] && ! grep -qx "HOSTEDBY_WIN_DEPS:PATH=$deps" "$dir/CMakeCache.txt"; then
  rm -f "$dir/CMakeCache.txt"
fi
tests=OFF
for arg in "$@"; do [[ "$arg" == -DHOSTEDBY_TESTS=ON ]] && tests=ON; done
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DHOSTEDBY_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DHOSTEDBY_TESTS="$tests" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
(cd "$dir" && cpack -G ZIP >/dev/null)
echo "built $(cd "$dir" && pwd)/hostedby.exe and $(ls "$dir"/hostedby-*-win64.zip)"
