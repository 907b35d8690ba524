#!/usr/bin/env bash
# The whole test run on a fresh machine: dependencies, a format check, the agent alone (its
# Release configuration checked to compile the same code), the normal build running every test, an
# AddressSanitizer + UndefinedBehaviorSanitizer build running the unit and integration tests, the
# libFuzzer build of every fuzz target run over its seeds, and a ThreadSanitizer build running the
# tests of the concurrent loops, then the Windows build with its tests under Wine, and both
# packages built and tested (Debian package and Windows installer). Each stage
# prints how long it took.
# AGENT_RUN_BENCH=1 also runs the micro-benchmarks (they are always built, never run by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
jobs=$(nproc)

stage() {
  local name="$1"
  shift
  local start=$SECONDS
  echo "=== $name"
  "$@"
  echo "=== $name: $((SECONDS - start)) s"
}

format_check() {
  find src tests tools bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run --Werror
}

build() {
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$jobs"
}

# Release (-Os) and the default build's RelWithDebInfo (-Os -g) differ only by the debug
# information, which leaves the code GCC generates as it is: the default build's objects are the
# Release objects plus debug information, so CI builds them once. This checks that the premise
# holds: every Release compile is a default compile without -g.
release_same_as_default() {
  cmake --preset release >/dev/null
  commands() {  # the compile commands of build/$1, as they would read from build/default
    sed -n 's/^ *"command": "\(.*\)",\{0,1\}$/\1/p' "build/$1/compile_commands.json" |
      sed -e "s#build/$1#build/default#g" -e 's/ -g / /' | sort -u
  }
  local missing
  missing=$(comm -23 <(commands release) <(commands default))
  if [ -n "$missing" ]; then
    echo "Release compiles what the default build does not:" >&2
    echo "$missing" >&2
    return 1
  fi
}
agent_build() {
  cmake --preset default
  cmake --build --preset default -j "$jobs" --target agent
  release_same_as_default
}

# Cheap checks first, so a mistake fails fast.
stage "format" format_check
stage "agent build" agent_build

stage "default build" build default
stage "default tests" ctest --preset default -j "$jobs"
if [ "${AGENT_RUN_BENCH:-0}" = 1 ]; then
  stage "benchmarks" ./build/default/agent_bench
fi

stage "asan build" build asan
stage "asan tests" ctest --preset asan -j "$jobs"

# The fuzz targets keep building with clang and libFuzzer, and each runs over its seeds and
# regression inputs under libFuzzer once (built unoptimised: fuzz_replay already runs the same
# inputs under ASan + UBSan in the asan stage). The fuzzing runs are for people (docs/fuzzing.md).
stage "fuzz build" env FUZZ_PRESET=fuzz-check bash scripts/fuzz.sh 0

stage "tsan build" build tsan
stage "tsan tests" ctest --preset tsan -j "$jobs"

# The Windows agent: cross-built, its unit tests under Wine, and the end-to-end suite against
# agent.exe (driven by the default build's e2e_tests).
stage "windows build and tests" bash scripts/test-windows.sh

# Both packages built and tested: the Debian package (lintian, its unit, its agent from an
# unpacked root) and the Windows installer under Wine.
stage "packages" bash scripts/test-packages.sh
