#!/usr/bin/env bash
# Runs the libFuzzer targets: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS  time per target (default 600); 0 runs each target over its seeds once and stops
#   TARGET   names from fuzz/targets/ (default: every target)
# Builds the fuzz preset first, then runs each target with its dictionary (fuzz/dict/NAME.dict when
# present), seeded from fuzz/corpus/NAME and fuzz/regressions/NAME. New inputs go to
# build/fuzz/corpus/NAME (never into the tree), crash, leak and timeout inputs to
# build/fuzz/artifacts/NAME/, libFuzzer's output to build/fuzz/logs/NAME.log.
# Prints one line per target and exits 1 when any target found something.
# FUZZ_JOBS=N runs N targets at once (default 1). FUZZ_SEED=N fixes libFuzzer's random seed, so a
# short run walks the same mutations every time (the long runs stay random).
# FUZZ_PRESET=NAME builds and runs another preset's targets (default fuzz; CI's check uses
# fuzz-check, the same targets unoptimised).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
jobs="${FUZZ_JOBS:-1}"
preset="${FUZZ_PRESET:-fuzz}"
out=build/$preset

mkdir -p "$out"
if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$(nproc)"; } >"$out/build.log" 2>&1; then
  cat "$out/build.log"
  echo "fuzz build failed" >&2
  exit 2
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/targets/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
for name in "${targets[@]}"; do
  if [ ! -x "$out/fuzz_$name" ]; then
    echo "no fuzz target named $name" >&2
    exit 2
  fi
done

# One target: prints its line; returns 1 when it found something.
run_target() {
  local name="$1"
  local corpus="$out/corpus/$name" artifacts="$out/artifacts/$name" log="$out/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$out/logs"
  # Artifacts of earlier runs stay for inspection; only this run's count.
  local stamp="$out/logs/$name.start"
  touch "$stamp"
  local args=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/")
  # libFuzzer reads -max_total_time=0 as "no limit"; -runs=0 runs the seeds and stops.
  if ((seconds == 0)); then args+=(-runs=0); else args+=(-max_total_time="$seconds"); fi
  [ -f "fuzz/dict/$name.dict" ] && args+=(-dict="fuzz/dict/$name.dict")
  [ -n "${FUZZ_SEED:-}" ] && args+=(-seed="$FUZZ_SEED")
  local seeds=(fuzz/corpus/"$name")
  [ -d "fuzz/regressions/$name" ] && seeds+=("fuzz/regressions/$name")
  local status=0
  "$out/fuzz_$name" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?

  local execs cov ft units crashes
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # The last status line libFuzzer printed: "#N ... cov: C ft: F corp: U/size ...".
  local last
  last=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  units=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
  crashes=$(find "$artifacts" -type f -newer "$stamp" | wc -l)
  printf '%-20s execs %-10s cov %-6s ft %-7s corpus %-6s crashes %s%s\n' "$name" "${execs:-?}" \
    "${cov:-?}" "${ft:-?}" "${units:-?}" "$crashes" \
    "$( ((status == 0)) || echo " (exit $status, see $log)")"
  ((status == 0 && crashes == 0))
}

failed="$out/logs/failed"
mkdir -p "$out/logs"
rm -f "$failed"
running=0
for name in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  { run_target "$name" || echo "$name" >>"$failed"; } &
  running=$((running + 1))
done
wait
if [ -s "$failed" ]; then
  echo "findings in: $(tr '\n' ' ' <"$failed")" >&2
  exit 1
fi
