#!/usr/bin/env bash
# Builds the installable packages.
#   scripts/package.sh           build-package/hostedby_VERSION_ARCH.deb
#   scripts/package.sh --check   the same, then checks it: its control data
#                                and declared dependencies (dpkg-deb -I), the
#                                README and every page of docs/ beside it, with
#                                their links working where they are installed,
#                                and the installed program, unpacked into a
#                                throw-away root, run with no argument
#   scripts/package.sh windows   build-win/hostedby-VERSION-win64.zip (see
#                                scripts/build-windows.sh)
# The .deb's dependencies are read from the shared libraries the program
# links (dpkg-shlibdeps).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "${1:-}" == windows ]]; then
  exec "$root/scripts/build-windows.sh" "$root/build-win"
fi
dir="$root/build-package"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTEDBY_TESTS=OFF >/dev/null
cmake --build "$dir" --target hostedby
(cd "$dir" && cpack -G DEB >/dev/null)
deb="$(ls "$dir"/hostedby_*.deb)"
echo "built $deb"
[[ "${1:-}" == --check ]] || exit 0

dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
check="$(mktemp -d)"
trap 'rm -rf "$check"' EXIT
dpkg-deb -x "$deb" "$check/root"
deps="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libstdc++6 libcurl4 libssl3 libfmt9; do
  [[ "$deps" == *"$lib"* ]] || { echo "package check: Depends lacks $lib: $deps" >&2; exit 1; }
done
doc="$check/root/usr/share/doc/hostedby"
pages=(README.md)
for page in "$root"/docs/*.md; do pages+=("docs/${page##*/}"); done
for page in "${pages[@]}"; do
  cmp -s "$root/$page" "$doc/$page" || { echo "package check: /usr/share/doc/hostedby/$page missing or not the tree's" >&2; exit 1; }
done
echo "package check: /usr/share/doc/hostedby holds ${pages[*]}"
cmake -DROOT="$doc" -P "$root/tests/docs/links.cmake" ||
  { echo "package check: links of the installed README and docs/ are broken" >&2; exit 1; }
mkdir "$check/run"
set +e
(cd "$check/run" && "$check/root/usr/bin/hostedby" > out.txt 2> err.txt)
status=$?
set -e
out="$(sed -n 2p "$check/run/out.txt")"
if [[ $status -ne 1 || "$out" != "Critical error: no arguments" ]]; then
  echo "package check: the installed program gave exit code $status and '$out'" >&2
  exit 1
fi
echo "package check: /usr/bin/hostedby installed; with no argument it wrote \"$out\" and exited 1"
