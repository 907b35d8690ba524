#!/usr/bin/env bash
# The whole test run on a fresh machine: dependencies, a format check, a Release build of the
# agent, the normal build running every test, an AddressSanitizer + UndefinedBehaviorSanitizer
# build running the unit and integration tests, a few seconds of every fuzz target, and a
# ThreadSanitizer build running the tests of the concurrent loops, then the Windows build with its
# tests under Wine. Each stage prints how long it took.
# AGENT_RUN_BENCH=1 also runs the micro-benchmarks (they are always built, never run by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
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

# Cheap checks first, so a mistake fails fast.
stage "format" format_check
stage "release build" build release

stage "default build" build default
stage "default tests" ctest --preset default -j "$jobs"
if [ "${AGENT_RUN_BENCH:-0}" = 1 ]; then
  stage "benchmarks" ./build/default/agent_bench
fi

stage "asan build" build asan
stage "asan tests" ctest --preset asan -j "$jobs"

# Every fuzz target briefly, so the targets keep building and their regression inputs keep passing
# under libFuzzer too; the long runs are for people (docs/fuzzing.md). A fixed seed keeps a new random
# finding from turning a change red that did not cause it.
stage "fuzz smoke" env FUZZ_SEED=1 bash scripts/fuzz.sh 5

stage "tsan build" build tsan
stage "tsan tests" ctest --preset tsan -j "$jobs"

# The Windows agent: cross-built, its unit tests under Wine, and the smoke test of agent.exe
# (driven by the default build's e2e_tests).
stage "windows build and tests" bash scripts/test-windows.sh
