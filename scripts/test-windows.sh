#!/usr/bin/env bash
# The Windows build and its tests under Wine: the libraries from Debian's source packages (cached),
# agent.exe and unit_tests.exe cross-built with mingw-w64, the unit tests through ctest under Wine,
# and the end-to-end suite run against agent.exe and the simulator (which needs the Linux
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

# The whole end-to-end suite against agent.exe: the same tests as the Linux agent's, each
# expecting the Windows form or skipped with its reason. Wine is slow to start programs, so two
# shards run side by side.
if [ ! -x build/default/e2e_tests ]; then
  echo "build/default/e2e_tests is missing: build the default preset for the end-to-end suite" >&2
  exit 1
fi
export AGENT_UNDER_TEST="$PWD/build/windows/agent.exe"
shards=2
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i ./build/default/e2e_tests \
    >"build/windows/e2e-shard$i.log" 2>&1 &
  pids+=($!)
done
status=0
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then
    status=1
    cat "build/windows/e2e-shard$i.log"
  fi
done
grep -h -E '^\[  (PASSED  |SKIPPED |FAILED  )\] [0-9]' build/windows/e2e-shard*.log || true
exit $status
