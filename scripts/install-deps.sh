#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: apt-get update runs only when a
# package is missing.
#   scripts/install-deps.sh           building and running: the agent, the endpoint simulator and
#                                     the demo (what the default build needs to configure)
#   scripts/install-deps.sh --tests   that and everything the tests need (scripts/test.sh): the
#                                     Windows cross-build and Wine, clang for the fuzz targets,
#                                     the packaging tools and the browser test's Chromium
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build ccache clang-format pkg-config
  libssl-dev libdeflate-dev nlohmann-json3-dev libpugixml-dev
  libspdlog-dev libfmt-dev libre2-dev libhowardhinnant-date-dev tzdata
  # The simulator, and the test and benchmark libraries the default build configures with.
  libcpp-httplib-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  # What scripts/build-deps.sh needs to build libraries from Debian's source packages (libcurl
  # for both builds).
  dpkg-dev unicode-data python3-six perl make
)
TEST_PACKAGES=(
  # The Windows build: mingw-w64 (posix threads) and Wine to run it.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine
  # The fuzz targets: clang 16 with libFuzzer and its sanitizer runtimes (clang 14 cannot read
  # libstdc++ 12's <expected>).
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  # The packages and their checks (scripts/package.sh, scripts/test-packages.sh): wixl and
  # msitools build the Windows installer, lintian and systemd-analyze check the Debian package.
  wixl msitools lintian systemd
)
tests=""
case "${1:-}" in
  "") ;;
  --tests) tests=1; PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [--tests]" >&2; exit 2 ;;
esac
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ -n "$tests" ] || exit 0

# The browser test of the simulator's live page (tests/e2e/page_browser_e2e_test.cpp): Debian's
# Chromium, driven by playwright-core (tests/browser, pinned by its lock file; never a browser
# download of its own). Best effort: without them that test says why and is skipped.
if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q 'install ok installed'; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: chromium"
  { $SUDO apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends chromium; } ||
    echo "install-deps: Chromium could not be installed; the browser test will be skipped"
fi
browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ ! -f "$browser_dir/node_modules/playwright-core/package.json" ]; then
  if command -v npm >/dev/null; then
    echo "Installing: playwright-core (npm, into tests/browser)"
    (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) ||
      echo "install-deps: playwright-core could not be installed; the browser test will be skipped"
  else
    echo "install-deps: no npm on this machine; the browser test will be skipped"
  fi
fi
