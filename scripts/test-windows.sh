#!/usr/bin/env bash
# The Windows build and its tests under Wine: the libraries from Debian's source packages (cached),
# agent.exe and unit_tests.exe cross-built with mingw-w64, the unit tests through ctest under Wine,
# and the end-to-end smoke test of agent.exe against the simulator (which needs the Linux
# `default` build's e2e_tests). One Wine prefix in build/windows/wine, its server started once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
AGENT_WINDEPS="$(bash scripts/build-windows-deps.sh | tail -n 1)"
export AGENT_WINDEPS
jobs=$(nproc)

cmake --preset windows
export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all WINEARCH=win64
# Bring the prefix up before anything runs in it: the build lists the tests by running the test
# program, and the first program of a fresh prefix is slow to start and to end.
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
wineserver -p
trap 'wineserver -k || true' EXIT
/usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 || true
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"

if [ -x build/default/e2e_tests ]; then
  AGENT_WINDOWS_BINARY="$PWD/build/windows/agent.exe" \
    ./build/default/e2e_tests --gtest_filter='WindowsSmokeE2E.*'
else
  echo "build/default/e2e_tests is missing: build the default preset for the smoke test" >&2
  exit 1
fi
