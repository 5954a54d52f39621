#!/usr/bin/env bash
# Builds the libraries that hostedby.exe links statically (OpenSSL 3.0,
# nghttp2, libcurl, {fmt}; for QUIC and HTTP/3 GMP, nettle, GnuTLS 3.7,
# ngtcp2 with its GnuTLS helper, nghttp3) and GoogleTest for
# x86_64-w64-mingw32, from Debian's own source packages, into a prefix
# outside the work tree. Prints the prefix on its last line.
#
# The prefix is named after the versions it holds and the recipe below; a
# second run on the same machine finds it and builds nothing. A new machine
# rebuilds it (about 30 minutes on 2 cores).
#
# Its pkg-config files are made whole for a static link, so that
#   PKG_CONFIG_LIBDIR=PREFIX/lib/pkgconfig pkg-config --static --cflags --libs \
#     libngtcp2_crypto_gnutls libngtcp2 gnutls libnghttp3
# gives the flags of a -static program that imports only Windows' own DLLs
# (checked before the prefix counts as built: scripts/windows-deps-smoke.sh,
# which also runs that program under Wine).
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
gmp_v="$(fetch gmp)"
nettle_v="$(fetch nettle)"
gnutls_v="$(fetch gnutls28)"
ngtcp2_v="$(fetch ngtcp2)"
nghttp3_v="$(fetch nghttp3)"
gtest_v="$(dpkg-query -W -f='${Version}' googletest)"
name="openssl-${openssl_v}_nghttp2-${nghttp2_v}_curl-${curl_v}_fmt-${fmt_v}_gmp-${gmp_v}_nettle-${nettle_v}"
name+="_gnutls-${gnutls_v}_ngtcp2-${ngtcp2_v}_nghttp3-${nghttp3_v}_gtest-${gtest_v}_${recipe}"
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

# ---- QUIC and HTTP/3: GnuTLS on nettle and GMP, ngtcp2, nghttp3.
# They find each other through the prefix's pkg-config files alone, never
# the build machine's.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=
# Debian's patches to GMP and GnuTLS change configure.ac and Makefile.am: as
# in Debian's own build, the generated files are made anew (without
# gettext's and gtk-doc's, which these builds do not use).
regen() { AUTOPOINT=true GTKDOCIZE=true autoreconf -fi; }
conf() {
  ./configure --host="$triple" --prefix="$prefix" --libdir="$prefix/lib" --enable-static --disable-shared \
    CC="$triple-gcc-posix" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" "$@"
}
# Autotools are talkative: a step's output goes to a log that is shown only
# when the step fails.
quiet() {
  local log="$work/$1.log"
  shift
  "$@" >>"$log" 2>&1 || { local rc=$?; tail -n 40 "$log" >&2; return $rc; }
}

log "GMP $gmp_v"
# With no CPU named in --host, GMP builds for any x86-64 (its k8 code).
(cd "$work/src/gmp/tree" && quiet gmp regen && quiet gmp conf &&
  quiet gmp make -j"$jobs" && quiet gmp make install)

log "nettle $nettle_v"
# Fat: the AES-NI, SHA and PCLMUL code is chosen at run time, as in Debian's
# build. Only the two libraries, their headers and .pc files.
(cd "$work/src/nettle/tree" && quiet nettle regen &&
  quiet nettle conf CFLAGS=-O2 --enable-fat --disable-documentation --disable-openssl \
    --with-include-path="$prefix/include" --with-lib-path="$prefix/lib" &&
  quiet nettle make -j"$jobs" libnettle.a libhogweed.a &&
  quiet nettle make install-headers install-static install-pkgconfig)

log "GnuTLS $gnutls_v"
# Its header declares gnutls_free and a few other variables as imported from
# a DLL, which a static link cannot resolve: the patch drops that.
patch -d "$work/src/gnutls28/tree" -p1 --quiet < "$patches/gnutls-static-variables.patch"
# The library alone (gl and lib; the rest is tools, tests and their gnulib).
# No system priority file: on Windows the program's own priority string is
# the whole policy.
(cd "$work/src/gnutls28/tree" && quiet gnutls regen &&
  quiet gnutls conf CFLAGS=-O2 GMP_CFLAGS="-I$prefix/include" GMP_LIBS="-L$prefix/lib -lgmp" \
    --with-included-libtasn1 --with-included-unistring --without-p11-kit --without-idn --without-tpm \
    --without-tpm2 --without-zlib --without-brotli --without-zstd --with-system-priority-file= \
    --disable-tools --disable-doc --disable-manpages --disable-tests --disable-full-test-suite --disable-cxx \
    --disable-guile --disable-libdane --disable-nls &&
  quiet gnutls make -j"$jobs" -C gl && quiet gnutls make -j"$jobs" -C lib && quiet gnutls make -C lib install)

log "ngtcp2 $ngtcp2_v"
cm -S "$work/src/ngtcp2/tree" -B "$work/build-ngtcp2" -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=ON \
  -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON
cmake --build "$work/build-ngtcp2" -j"$jobs" >/dev/null
cmake --install "$work/build-ngtcp2" >/dev/null

log "nghttp3 $nghttp3_v"
cm -S "$work/src/nghttp3/tree" -B "$work/build-nghttp3" -DENABLE_LIB_ONLY=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_STATIC_LIB=ON
cmake --build "$work/build-nghttp3" -j"$jobs" >/dev/null
cmake --install "$work/build-nghttp3" >/dev/null

# ngtcp2 names its static libraries *_static.a; its .pc files, and every
# other build of it, say -lngtcp2 and -lngtcp2_crypto_gnutls.
mv "$prefix/lib/libngtcp2_static.a" "$prefix/lib/libngtcp2.a"
mv "$prefix/lib/libngtcp2_crypto_gnutls_static.a" "$prefix/lib/libngtcp2_crypto_gnutls.a"
# What a static link needs and the .pc files do not say: the defines without
# which the headers declare DLL imports, and that the GnuTLS helper needs
# ngtcp2 and GnuTLS (whose own .pc names nettle, hogweed, GMP and Windows'
# libraries). libtool's .la files are of no use to anyone here.
pc="$prefix/lib/pkgconfig"
sed -i 's/^Cflags: .*/& -DNGTCP2_STATICLIB/' "$pc/libngtcp2.pc" "$pc/libngtcp2_crypto_gnutls.pc"
sed -i 's/^Cflags: .*/& -DNGHTTP3_STATICLIB/' "$pc/libnghttp3.pc"
echo "Requires.private: libngtcp2, gnutls" >> "$pc/libngtcp2_crypto_gnutls.pc"
rm -f "$prefix"/lib/*.la
log "checking the QUIC libraries' static link"
"$root/scripts/windows-deps-smoke.sh" --link-only "$prefix"

printf 'openssl %s\nnghttp2 %s\ncurl %s\nfmt %s\ngmp %s\nnettle %s\ngnutls %s\nngtcp2 %s\nnghttp3 %s\ngoogletest %s\nbuilt in %ss\n' \
  "$openssl_v" "$nghttp2_v" "$curl_v" "$fmt_v" "$gmp_v" "$nettle_v" "$gnutls_v" "$ngtcp2_v" "$nghttp3_v" "$gtest_v" \
  "$((SECONDS - t0))" > "$prefix/versions.txt"
touch "$prefix/.complete"
ln -sfn "$prefix" "$current"
log "built in $((SECONDS - t0)) s"
echo "$prefix"
