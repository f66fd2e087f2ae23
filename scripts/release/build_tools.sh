#!/bin/sh
# Runs inside the Debian 11 build tree: builds, once, what its own packages lack for the release
# build, from Debian 12's source packages:
#   /opt/glr/cmake  a newer CMake (the project needs more than Debian 11's)
#   /opt/glr/nghttp2  a static libnghttp2 (the library only), for libcurl's HTTP/2
#   /opt/glr/curl   a static libcurl reduced to what the installer speaks (HTTP/1.1 and HTTP/2,
#                   HTTPS with the tree's static OpenSSL, zlib), so that the executable needs no
#                   libcurl of the player's system and none of its distribution-specific symbol
#                   versions
# Each is built again only when its recipe here changes.
# Usage: build_tools.sh JOBS
set -eu
jobs="$1"
src=/usr/src/glr
mkdir -p "$src" /opt/glr

# step LOG COMMAND...: runs the command with its output in LOG, and shows the end of LOG if it fails.
step() {
  log="$1"
  shift
  "$@" >>"$log" 2>&1 || { tail -n 30 "$log" >&2; echo "release: failed: $*; see $log in the build tree" >&2; exit 1; }
}

# built NAME RECIPE: true when /opt/glr/NAME was built from this recipe.
built() { [ "$(cat "/opt/glr/$1/.recipe" 2>/dev/null)" = "$2" ]; }

# fetch_source PACKAGE: the newest source package of that name (the tree lists Debian 12's, with
# its security fixes; the caller has updated the package lists).
fetch_source() {
  rm -rf "${src:?}/$1"
  mkdir -p "$src/$1"
  : >"$src/$1.log"
  step "$src/$1.log" sh -c "cd '$src/$1' && apt-get source -qq '$1'"
}

source_version() { apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -n 1; }

cmake_recipe="bootstrap --no-system-libs -DCMAKE_USE_OPENSSL=OFF -DBUILD_CursesDialog=OFF -DBUILD_TESTING=OFF"
if ! built cmake "$cmake_recipe"; then
  echo "release: building CMake in the build tree"
  fetch_source cmake
  cd "$src"/cmake/cmake-*/
  rm -rf /opt/glr/cmake
  step "$src/cmake.log" ./bootstrap --prefix=/opt/glr/cmake --parallel="$jobs" --no-system-libs -- -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_USE_OPENSSL=OFF -DBUILD_CursesDialog=OFF -DBUILD_TESTING=OFF
  step "$src/cmake.log" make -j"$jobs"
  step "$src/cmake.log" make install
  echo "$cmake_recipe" >/opt/glr/cmake/.recipe
  rm -rf "${src:?}/cmake"
fi

# HTTP/2 for libcurl: the library alone, none of the tools. Its source package ships no
# configure script (Debian makes one with autoreconf), so it is built with the CMake above.
nghttp2_options="-DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release"
nghttp2_recipe="$(source_version nghttp2) $nghttp2_options"
if ! built nghttp2 "$nghttp2_recipe"; then
  echo "release: building a static libnghttp2 in the build tree"
  fetch_source nghttp2
  cd "$src"/nghttp2/nghttp2-*/
  rm -rf /opt/glr/nghttp2
  # shellcheck disable=SC2086
  step "$src/nghttp2.log" /opt/glr/cmake/bin/cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/opt/glr/nghttp2 \
    -DCMAKE_INSTALL_LIBDIR=lib $nghttp2_options
  step "$src/nghttp2.log" /opt/glr/cmake/bin/cmake --build build -j"$jobs"
  step "$src/nghttp2.log" /opt/glr/cmake/bin/cmake --install build
  [ -f /opt/glr/nghttp2/lib/libnghttp2.a ] || { echo "release: no libnghttp2.a was built" >&2; exit 1; }
  echo "$nghttp2_recipe" >/opt/glr/nghttp2/.recipe
  cd /
  rm -rf "${src:?}/nghttp2"
  rm -f /opt/glr/curl/.recipe  # libcurl links the new one
fi

# The CA locations are Debian's, which Ubuntu, Arch and their kin share.
curl_options="--disable-shared --enable-static --with-openssl --with-zlib --enable-http \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
  --disable-gopher --disable-mqtt --disable-manual --disable-ntlm-wb --disable-docs \
  --without-libidn2 --without-librtmp --with-nghttp2=/opt/glr/nghttp2 --without-nghttp3 --without-ngtcp2 \
  --without-brotli --without-zstd --without-libpsl --without-libssh2 --without-libssh \
  --without-gssapi --enable-threaded-resolver \
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs"
# A new source version (a security fix) builds libcurl again.
curl_recipe="$(source_version curl) $curl_options"
if ! built curl "$curl_recipe"; then
  echo "release: building a static libcurl in the build tree"
  fetch_source curl
  cd "$src"/curl/curl-*/
  rm -rf /opt/glr/curl
  # shellcheck disable=SC2086
  step "$src/curl.log" env PKG_CONFIG_PATH=/opt/glr/nghttp2/lib/pkgconfig ./configure --prefix=/opt/glr/curl \
    $curl_options
  grep -q '^#define USE_NGHTTP2 1' lib/curl_config.h || { echo "release: libcurl configured without HTTP/2" >&2; exit 1; }
  step "$src/curl.log" make -j"$jobs" -C lib
  step "$src/curl.log" make -C lib install
  step "$src/curl.log" make -C include install
  step "$src/curl.log" make install-pkgconfigDATA
  echo "$curl_recipe" >/opt/glr/curl/.recipe
  rm -rf "${src:?}/curl"
fi
