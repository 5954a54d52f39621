#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang 19 and runs each for a
# bounded time (seconds, default 60) from its seed corpus. Any finding fails
# the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
"$root/scripts/install-deps.sh"
dir="$root/build-fuzz"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHOSTEDBY_FUZZ=ON -DHOSTEDBY_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
# The symbolizer of the same LLVM, so that a finding's stack reads as code.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
shopt -s nullglob
for fuzzer in "$dir"/fuzz/*_fuzz; do
  name="$(basename "$fuzzer" _fuzz)"
  corpus="$root/fuzz/corpus/$name"
  work="$(mktemp -d)"
  seeds=()
  [[ -d "$corpus" ]] && seeds=("$corpus")
  echo "== $name: ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" "${seeds[@]}"
  rm -rf "$work"
done
