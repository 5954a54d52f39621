#!/usr/bin/env bash
# Builds the libraries that hostedby.exe links statically (OpenSSL 3.0,
# nghttp2, libcurl, {fmt}) and GoogleTest for x86_64-w64-mingw32, from
# Debian's own source packages, into a prefix outside the work tree. Prints
# the prefix on its last line.
#
# The prefix is named after the versions it holds and the recipe below; a
# second run on the same machine finds it and builds nothing. A new machine
# rebuilds it (about 8 minutes on 2 cores).
#
#   scripts/windows-deps.sh            build when missing, print the prefix
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
base="${HOSTEDBY_WIN_DEPS_ROOT:-/opt/hostedby-win64}"
triple=x86_64-w64-mingw32
jobs="$(nproc)"

log() { echo "windows-deps: $*" >&2; }

# The recipe: this script, its patches and the compiler. A change of any
# builds anew.
patches="$root/scripts/windows-patches"
recipe="$( (cat "$0" "$patches"/*.patch; "$triple-gcc-posix" --version | head -1) | sha256sum | cut -c1-12)"
current="$base/current-$recipe"
if [[ -f "$current/.complete" ]]; then
  log "using $(readlink -f "$current")"
  readlink -f "$current"
  exit 0
fi

# ---- Sources, from the machine's own apt sources turned into deb-src
# entries. apt works on a private copy of its state, so nothing under /etc or
# /var/lib/apt changes and nothing is left behind.
work="$(mktemp -d /tmp/hostedby-win-deps.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources.list.d" "$work/src"

# deb822 files: every stanza whose Types holds "deb" gets a deb-src twin.
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] || continue
  awk 'BEGIN { RS=""; ORS="\n\n" }
       /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
         sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f" \
    > "$work/apt/sources.list.d/$(basename "$f")"
done
# One-line format.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f "$f" ]] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" > "$work/apt/sources.list.d/$(basename "$f").list"
done

aptopts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
         -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
         -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")
log "reading the source package lists"
apt-get "${aptopts[@]}" -qq update

# The archive may list versions whose files are no longer all there: take
# the newest that downloads whole.
fetch() {
  local pkg="$1" v
  mkdir -p "$work/src/$pkg"
  for v in $(apt-cache "${aptopts[@]}" showsrc "$pkg" | sed -n 's/^Version: //p' | sort -u -r -V); do
    if (cd "$work/src/$pkg" && apt-get "${aptopts[@]}" -qq source --download-only "$pkg=$v" >/dev/null 2>&1); then
      (cd "$work/src/$pkg" && dpkg-source -x --no-check ./*.dsc tree >/dev/null)
      echo "$v"
      return 0
    fi
    rm -rf "${work:?}/src/$pkg"/*
    log "$pkg $v did not download whole; trying an older one"
  done
  log "no version of $pkg could be downloaded"
  return 1
}

openssl_v="$(fetch openssl)"
nghttp2_v="$(fetch nghttp2)"
curl_v="$(fetch curl)"
fmt_v="$(fetch fmtlib)"
gtest_v="$(dpkg-query -W -f='${Version}' googletest)"
name="openssl-${openssl_v}_nghttp2-${nghttp2_v}_curl-${curl_v}_fmt-${fmt_v}_gtest-${gtest_v}_${recipe}"
name="${name//[:~+]/-}"
prefix="$base/$name"
if [[ -f "$prefix/.complete" ]]; then
  ln -sfn "$prefix" "$current"
  log "using $prefix"
  echo "$prefix"
  exit 0
fi
rm -rf "$prefix"
mkdir -p "$prefix"
log "building into $prefix"

cat > "$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $triple-gcc-posix)
set(CMAKE_CXX_COMPILER $triple-g++-posix)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triple "$prefix")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cm() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib "$@" >/dev/null
}

t0=$SECONDS
log "OpenSSL $openssl_v"
(cd "$work/src/openssl/tree" &&
  ./Configure mingw64 --cross-compile-prefix="$triple-" --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module >/dev/null &&
  make -s -j"$jobs" build_libs >/dev/null 2>&1 &&
  make -s install_dev >/dev/null)

log "nghttp2 $nghttp2_v"
# Without HAVE_CLOCK_GETTIME=OFF it defines both clock sources and the final
# link fails on time_now_sec.
cm -S "$work/src/nghttp2/tree" -B "$work/build-nghttp2" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
  -DENABLE_SHARED_LIB=OFF -DHAVE_CLOCK_GETTIME=OFF -DENABLE_DOC=OFF
cmake --build "$work/build-nghttp2" -j"$jobs" >/dev/null
cmake --install "$work/build-nghttp2" >/dev/null

log "curl $curl_v"
# libcurl 7.88 calls connect() again on a socket that the open-socket hook
# reports as connected. Linux answers 0; Windows answers WSAEISCONN and the
# exchange fails. The patch skips that connect, as later libcurl releases do.
patch -d "$work/src/curl/tree" -p1 --quiet < "$patches/curl-already-connected.patch"
cm -S "$work/src/curl/tree" -B "$work/build-curl" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DUSE_NGHTTP2=ON -DCURL_ZLIB=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB
cmake --build "$work/build-curl" -j"$jobs" >/dev/null
cmake --install "$work/build-curl" >/dev/null

log "fmt $fmt_v"
cm -S "$work/src/fmtlib/tree" -B "$work/build-fmt" -DFMT_TEST=OFF -DFMT_DOC=OFF -DBUILD_SHARED_LIBS=OFF
cmake --build "$work/build-fmt" -j"$jobs" >/dev/null
cmake --install "$work/build-fmt" >/dev/null

log "googletest $gtest_v"
cm -S /usr/src/googletest -B "$work/build-gtest" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF
cmake --build "$work/build-gtest" -j"$jobs" >/dev/null
cmake --install "$work/build-gtest" >/dev/null

printf 'openssl %s\nnghttp2 %s\ncurl %s\nfmt %s\ngoogletest %s\nbuilt in %ss\n' \
  "$openssl_v" "$nghttp2_v" "$curl_v" "$fmt_v" "$gtest_v" "$((SECONDS - t0))" > "$prefix/versions.txt"
touch "$prefix/.complete"
ln -sfn "$prefix" "$current"
log "built in $((SECONDS - t0)) s"
echo "$prefix"
