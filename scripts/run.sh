#!/usr/bin/env bash
# Builds hostedby with the settings in the CMake cache (defaults: see README)
# and runs it on the given domain list.
#   scripts/run.sh examples/domains.txt
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
list="${1:?usage: scripts/run.sh LIST}"
list="$(realpath "$list")"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTEDBY_TESTS=OFF >/dev/null
cmake --build "$root/build-release" --target hostedby
exec "$root/build-release/hostedby" "$list"
