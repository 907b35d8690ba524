#!/usr/bin/env bash
# The Windows build and its tests under Wine: the libraries from Debian's source packages (cached),
# agent.exe and unit_tests.exe cross-built with mingw-w64, the unit tests through ctest under Wine,
# and the end-to-end smoke test of agent.exe against the simulator (which needs the Linux
# `default` build's e2e_tests). One Wine prefix in build/windows/wine, its server started once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
jobs=$(nproc)

cmake --preset windows
export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all WINEARCH=win64
# One wineserver for the whole run, started before anything else uses the prefix (a second
# `wineserver -p` while one runs exits with status 2, and it needs the folder to exist). Then
# bring the prefix up: the build lists the tests by running the test program, and the first
# program of a fresh prefix is slow to start and to end.
mkdir -p "$WINEPREFIX"
wineserver -k >/dev/null 2>&1 || true
# The daemon keeps whatever output it inherits open: a caller reading this script through a pipe
# would otherwise wait for the server's end.
wineserver -p </dev/null >/dev/null 2>&1 || { echo "test-windows: wineserver did not start" >&2; exit 1; }
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 ||
  { echo "test-windows: wineboot failed in $WINEPREFIX" >&2; exit 1; }
/usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 ||
  { echo "test-windows: a first program does not run under Wine" >&2; exit 1; }
# The first WMI query of a prefix can take seconds; the tests' queries have 3.
/usr/lib/wine/wine64 wmic process get processid </dev/null >/dev/null 2>&1 || true
cmake --build --preset windows -j "$jobs"
# A test program that Wine fails to start or to end (seen once in a few hundred runs) gets one
# more run; a test that fails twice fails the stage.
ctest --preset windows -j "$jobs" --repeat until-pass:2

if [ -x build/default/e2e_tests ]; then
  AGENT_WINDOWS_BINARY="$PWD/build/windows/agent.exe" \
    ./build/default/e2e_tests --gtest_filter='WindowsSmokeE2E.*:TlsE2E.AgentExe*'
else
  echo "build/default/e2e_tests is missing: build the default preset for the smoke test" >&2
  exit 1
fi
