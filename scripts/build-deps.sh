#!/usr/bin/env bash
# Builds, from Debian's own source packages, the libraries the agent links statically, so that it
# maps only what it uses:
#   linux    libcurl with HTTP and HTTPS over the system's OpenSSL, every optional library left
#            out (Debian's libcurl maps gnutls, krb5, ldap, ssh2, idn2, psl, nghttp2, brotli and
#            zstd at start-up); RE2 and pugixml; all for size, so the agent's link can drop what
#            it does not call; and the sources of spdlog and fmt, which the build compiles in.
#   windows  the same libcurl over Schannel, with the mingw-w64 posix compilers, plus RE2,
#            libdeflate and pugixml, which Debian does not package for mingw, and the sources of
#            spdlog and fmt (the header-only spdlog would bring <windows.h>, whose macros rename
#            functions such as GetCurrentDirectory, into every file that logs).
# Each package is rebuilt only when its source version changes, so a second run (and CI on the
# same machine) only prints the install folder. Two runs at once wait for each other.
#
#   scripts/build-deps.sh linux|windows     prints the install prefix on its last line
#
# AGENT_DEPS_CACHE sets the cache folder (default ~/.cache/agent-deps): apt/ holds the source
# lists, linux/ and windows/ the install prefixes. Nothing is fetched from anywhere but Debian's
# archive; /etc/apt is not changed (a private apt configuration adds the deb-src lines).
set -euo pipefail

TARGET="${1:-}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CACHE="${AGENT_DEPS_CACHE:-$HOME/.cache/agent-deps}"
JOBS="$(nproc)"
case "$TARGET" in
linux)
  PACKAGES=(curl re2 pugixml spdlog fmtlib)
  CC=gcc
  # Small code, and sections the agent's link can drop when nothing calls them.
  OPT="-Os -ffunction-sections -fdata-sections"
  ;;
windows)
  PACKAGES=(curl re2 libdeflate pugixml spdlog fmtlib)
  HOST=x86_64-w64-mingw32
  CC="$HOST-gcc-posix"
  OPT="-O2"
  ;;
*)
  echo "usage: scripts/build-deps.sh linux|windows" >&2
  exit 2
  ;;
esac

fail() {
  echo "build-deps ($TARGET): $1: $2 failed (log: $3)" >&2
  tail -n 30 "$3" >&2 || true
  exit 1
}

mkdir -p "$CACHE"
exec 9>"$CACHE/.lock-$TARGET"
flock 9

# A private apt configuration with deb-src lines for the suite this machine runs.
APTDIR="$CACHE/apt"
mkdir -p "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial"
. /etc/os-release
cat >"$APTDIR/sources.list" <<EOS
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $VERSION_CODENAME main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $VERSION_CODENAME-security main
EOS
cat >"$APTDIR/apt.conf" <<EOS
Dir::Etc::sourcelist "$APTDIR/sources.list";
Dir::Etc::sourceparts "-";
Dir::State::Lists "$APTDIR/lists";
Dir::Cache "$APTDIR/cache";
APT::Sandbox::User "root";
EOS
export APT_CONFIG="$APTDIR/apt.conf"

version_of() {  # empty when the source lists do not know the package (yet)
  { apt-cache showsrc "$1" 2>/dev/null || true; } | awk '/^Version:/ {print $2}' | sort -V |
    tail -n 1
}

PREFIX="$CACHE/$TARGET"
mkdir -p "$PREFIX/lib" "$PREFIX/include" "$PREFIX/logs"
LOGS="$PREFIX/logs"
# A package is rebuilt when its source version or this script changes.
RECIPE="$(sha256sum "$0" | cut -c1-16)"
declare -A VERSION
todo=()
for p in "${PACKAGES[@]}"; do
  v="$(version_of "$p")"
  if [ -z "$v" ]; then
    apt-get update -qq >/dev/null 2>&1 || fail "$p" "apt-get update (deb-src)" /dev/null
    v="$(version_of "$p")"
  fi
  [ -n "$v" ] || fail "$p" "finding its source version" /dev/null
  VERSION[$p]="$v $RECIPE"
  [ "$(cat "$PREFIX/.built-$p" 2>/dev/null)" = "${VERSION[$p]}" ] || todo+=("$p")
done
if ((${#todo[@]} == 0)); then
  echo "$PREFIX"
  exit 0
fi
echo "Building for $TARGET: ${todo[*]}" >&2
wanted() { [[ " ${todo[*]} " == *" $1 "* ]]; }
done_with() { echo "${VERSION[$1]}" >"$PREFIX/.built-$1"; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/agent-deps.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

fetch() {  # fetch PACKAGE -> prints the unpacked source folder
  local p="$1" log="$LOGS/$1-fetch.log"
  (cd "$WORK" && apt-get source --download-only -qq "$p") >"$log" 2>&1 || fail "$p" "download" "$log"
  local dsc
  dsc="$(ls "$WORK"/"$p"_*.dsc | head -n 1)"
  (cd "$WORK" && dpkg-source -q --no-check -x "$dsc" "src-$p") >>"$log" 2>&1 ||
    fail "$p" "unpack" "$log"
  echo "$WORK/src-$p"
}

cmake_build() {  # cmake_build PACKAGE SOURCE [cmake options...]
  local p="$1" src="$2"
  shift 2
  local log="$LOGS/$p-build.log"
  local toolchain=()
  if [ "$TARGET" = windows ]; then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake")
  fi
  cmake -S "$src" -B "$WORK/build-$p" -G Ninja -DCMAKE_BUILD_TYPE=Release "${toolchain[@]}" \
    -DCMAKE_C_FLAGS_RELEASE="$OPT -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="$OPT -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" \
    >"$log" 2>&1 || fail "$p" "configure" "$log"
  cmake --build "$WORK/build-$p" -j "$JOBS" >>"$log" 2>&1 || fail "$p" "build" "$log"
  cmake --install "$WORK/build-$p" >>"$log" 2>&1 || fail "$p" "install" "$log"
}

# pugixml and RE2: plain CMake projects.
if wanted pugixml; then
  cmake_build pugixml "$(fetch pugixml)" -DPUGIXML_BUILD_TESTS=OFF
  done_with pugixml
fi
# RE2's Unicode tables are left out of Debian's source and made from Debian's unicode-data.
if wanted re2; then
  src="$(fetch re2)"
  log="$LOGS/re2-tables.log"
  (cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc) >"$log" 2>&1 ||
    fail re2 "making its Unicode tables" "$log"
  cmake_build re2 "$src" -DRE2_BUILD_TESTING=OFF
  done_with re2
fi

# libdeflate 1.14: its own Makefile; only the static library is needed (for a mingw target the
# Makefile names it libdeflatestatic.lib; it is an ordinary archive).
if wanted libdeflate; then
  src="$(fetch libdeflate)"
  log="$LOGS/libdeflate-build.log"
  make -C "$src" -j "$JOBS" CC="$CC" AR="$HOST-ar" libdeflatestatic.lib >"$log" 2>&1 ||
    fail libdeflate build "$log"
  cp "$src/libdeflatestatic.lib" "$PREFIX/lib/libdeflate.a" && cp "$src/libdeflate.h" "$PREFIX/include/"
  done_with libdeflate
fi

# libcurl, HTTP and HTTPS only, every optional library left out, static.
if wanted curl; then
  src="$(fetch curl)"
  log="$LOGS/curl-build.log"
  if [ "$TARGET" = windows ]; then
    tls=(--host="$HOST" --with-schannel)
  else
    # The system's trusted roots, as Debian's own libcurl finds them.
    tls=(--with-openssl --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt
      --with-ca-path=/etc/ssl/certs --with-pic)
  fi
  (cd "$src" && ./configure CC="$CC" CFLAGS="$OPT" --prefix="$PREFIX" "${tls[@]}" \
    --disable-shared --enable-static \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-kerberos-auth \
    --disable-negotiate-auth --disable-alt-svc --disable-hsts --disable-docs \
    --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
    --without-nghttp2 --without-librtmp --without-libssh2 --without-ngtcp2 --without-nghttp3 \
    --without-gssapi) >"$log" 2>&1 || fail curl configure "$log"
  make -C "$src/lib" -j "$JOBS" >>"$log" 2>&1 || fail curl build "$log"
  make -C "$src/lib" install >>"$log" 2>&1 && make -C "$src/include" install >>"$log" 2>&1 ||
    fail curl install "$log"
  done_with curl
fi

# spdlog and fmt: their sources only (the headers are the Linux -dev packages', of the same
# versions); the build compiles them with its own flags.
if wanted spdlog; then
  src="$(fetch spdlog)"
  rm -rf "$PREFIX/src/spdlog" && mkdir -p "$PREFIX/src/spdlog"
  cp "$src"/src/*.cpp "$PREFIX/src/spdlog/"
  done_with spdlog
fi
if wanted fmtlib; then
  src="$(fetch fmtlib)"
  rm -rf "$PREFIX/src/fmt" && mkdir -p "$PREFIX/src/fmt"
  cp "$src"/src/format.cc "$src"/src/os.cc "$PREFIX/src/fmt/"
  done_with fmtlib
fi

echo "$PREFIX"
