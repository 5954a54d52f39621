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
# "Extract here" must make one folder that holds the program, this README and
# docs/ as they are in the tree: nothing loose, nothing missing.
python3 - "$root" "$dir"/hostedby-*-win64.zip <<'CHECK'
import os, sys, zipfile
root, path = sys.argv[1], sys.argv[2]
top = os.path.basename(path)[:-len(".zip")] + "/"
z = zipfile.ZipFile(path)
names = set(n for n in z.namelist() if not n.endswith("/"))
loose = sorted(n for n in names if not n.startswith(top))
wanted = {top + "hostedby.exe", top + "README.md"} | {top + "docs/" + f for f in os.listdir(os.path.join(root, "docs"))}
missing = sorted(wanted - names)
for n in ("README.md",) + tuple("docs/" + f for f in os.listdir(os.path.join(root, "docs"))):
    if top + n in names and z.read(top + n) != open(os.path.join(root, n), "rb").read():
        missing.append(n + " (differs from the tree)")
if loose or missing:
    sys.exit(f"{path}: outside {top}: {loose}; missing: {missing}")
CHECK
echo "built $(cd "$dir" && pwd)/hostedby.exe and $(ls "$dir"/hostedby-*-win64.zip)"
