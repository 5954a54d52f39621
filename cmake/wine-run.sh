#!/usr/bin/env bash
# Runs a Windows test program of the build under Wine, for ctest.
#
# Wine now and then fails to start a program before any of its code runs
# (a system DLL's start-up fails: exit code 66, nothing written). A test
# program of ours never ends that way, so such a run is started once more,
# and says so on standard error. What the program writes passes through as
# it comes; a copy is kept only to know whether it wrote anything.
set -u
wine=/usr/lib/wine/wine64
copy="$(mktemp -d /tmp/hostedby-wine-run.XXXXXX)"
trap 'rm -rf "$copy"' EXIT
run() {
  "$wine" "$@" > >(tee "$copy/out") 2> >(tee "$copy/err" >&2)
  local code=$?
  wait
  return $code
}
run "$@"
code=$?
if [[ $code -eq 66 && ! -s "$copy/out" && ! -s "$copy/err" ]]; then
  echo "Wine did not start $1 (exit code 66, nothing written): started again" >&2
  run "$@"
  code=$?
fi
exit $code
