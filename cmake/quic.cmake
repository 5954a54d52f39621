# The QUIC libraries of DNS over QUIC and HTTP/3: ngtcp2 with its GnuTLS
# helper, GnuTLS, which does the handshake (certificates are checked by
# OpenSSL, as for every other kind), and nghttp3. Defines the target
# hostedby::quic.
#
# Linux: Debian's shared libraries, found by pkg-config.
# Windows: the static MinGW libraries that scripts/windows-deps.sh installs
# with their .pc files into HOSTEDBY_WIN_DEPS; pkg-config --static reads the
# whole link line (nettle, hogweed, GMP, the Windows libraries GnuTLS needs)
# from them, and nothing of the build machine's own.
find_package(PkgConfig REQUIRED)
set(HOSTEDBY_QUIC_MODULES libnghttp3 libngtcp2_crypto_gnutls libngtcp2 gnutls)
if(WIN32)
  set(ENV{PKG_CONFIG_LIBDIR} "${HOSTEDBY_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(PKG_CONFIG_ARGN --static)
endif()
pkg_check_modules(HOSTEDBY_QUIC REQUIRED IMPORTED_TARGET ${HOSTEDBY_QUIC_MODULES})
add_library(hostedby::quic ALIAS PkgConfig::HOSTEDBY_QUIC)
if(WIN32)
  # pkg_check_modules puts the static link line in *_STATIC_* variables;
  # the imported target carries the shared one. The libraries go after the
  # objects, in pkg-config's order (each static library before those it
  # uses).
  #
  # MinGW's import library of ncrypt.dll, which GnuTLS uses, also offers the
  # BCrypt functions (ncrypt.dll forwards them to bcrypt.dll), and the first
  # library on the line that has a symbol wins: bcrypt's import library goes
  # right before it, so that OpenSSL's and GnuTLS's BCrypt calls import from
  # bcrypt.dll itself. By its path: CMake moves a library named by others
  # too (bcrypt) to the end of the line.
  set(libraries ${HOSTEDBY_QUIC_STATIC_LIBRARIES})
  list(FIND libraries ncrypt ncrypt_at)
  find_library(HOSTEDBY_BCRYPT_LIBRARY bcrypt)
  if(NOT ncrypt_at EQUAL -1 AND HOSTEDBY_BCRYPT_LIBRARY)
    list(INSERT libraries ${ncrypt_at} "${HOSTEDBY_BCRYPT_LIBRARY}")
  endif()
  set_target_properties(PkgConfig::HOSTEDBY_QUIC PROPERTIES
    INTERFACE_LINK_DIRECTORIES "${HOSTEDBY_QUIC_STATIC_LIBRARY_DIRS}"
    INTERFACE_LINK_LIBRARIES "${libraries};${HOSTEDBY_QUIC_STATIC_LDFLAGS_OTHER}"
    INTERFACE_INCLUDE_DIRECTORIES "${HOSTEDBY_QUIC_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${HOSTEDBY_QUIC_STATIC_CFLAGS_OTHER}"
    INTERFACE_COMPILE_DEFINITIONS "NGTCP2_STATICLIB;NGHTTP3_STATICLIB")
endif()
