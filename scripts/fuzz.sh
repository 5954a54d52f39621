#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang 19 and runs each for a
# bounded time (seconds, default 60) from its seed corpus. Each fuzzer is one
# process on one core, so as many run at once as the machine has cores; what
# each printed follows in order once all have ended. Any finding fails the
# run, and its input is kept and named.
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
work="$(mktemp -d)"
fuzz() {
  local fuzzer="$1" name="$2" status=0
  local corpus="$root/fuzz/corpus/$name"
  local seeds=()
  [[ -d "$corpus" ]] && seeds=("$corpus")
  mkdir -p "$work/$name/new"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name/" "$work/$name/new" "${seeds[@]}" >"$work/$name.log" 2>&1 || status=$?
  echo "$status" >"$work/$name.status"
}
shopt -s nullglob
names=()
for fuzzer in "$dir"/fuzz/*_fuzz; do
  name="$(basename "$fuzzer" _fuzz)"
  while (( $(jobs -rp | wc -l) >= $(nproc) )); do wait -n || true; done
  fuzz "$fuzzer" "$name" &
  names+=("$name")
done
wait
failed=0
for name in "${names[@]}"; do
  status="$(cat "$work/$name.status" 2>/dev/null || echo "no status")"
  echo "== $name: ${seconds}s, exit status $status"
  cat "$work/$name.log"
  if [[ "$status" != 0 ]]; then
    failed=1
    for artifact in "$work/$name"/*; do [[ -f "$artifact" ]] && echo "finding kept: $artifact"; done
  fi
done
[[ $failed == 0 ]] && rm -rf "$work"
exit $failed
