#!/usr/bin/env bash
# Whole-process cost of the log path: the agent tails one file that a writer appends 200-byte
# lines to at a steady rate, and ships them to the endpoint simulator, at the agent's real pace
# (no AGENT_TIME_SCALE). Metrics collection is off, so the figures are the log job's.
#
#   bench/log_footprint.sh ship RATE [SECONDS]   lines/s for SECONDS (default 60)
#   bench/log_footprint.sh idle [SECONDS]        10 idle files matching the topic, nothing written
#   bench/log_footprint.sh outage RATE DOWN [SECONDS]
#                                                the log endpoint answers 503 for DOWN seconds
#                                                from the first upload on while the file grows;
#                                                then it returns
#
# It prints, over the measured window (from the first line written to the last line delivered):
#   CPU of the agent      utime + stime of /proc/PID/stat, in % of one core and in ms per MB
#   peak resident memory  VmHWM of /proc/PID/status
#   private memory        highest Private_Clean + Private_Dirty of /proc/PID/smaps_rollup,
#                         sampled every second
#   delivery              whether record.json reached the end of the file (nothing lost)
# KEEP=1 keeps the run's folder (agent logs, record.json, the simulator's output).
# Run it with no other agent on the machine (shared library pages count as private only while
# no other process maps them).
set -euo pipefail
cd "$(dirname "$0")/.."
MODE="${1:-}"
case "$MODE" in
  ship) RATE="${2:?lines per second}"; DURATION="${3:-60}"; DOWN=0 ;;
  idle) RATE=0; DURATION="${2:-60}"; DOWN=0 ;;
  outage) RATE="${2:?lines per second}"; DOWN="${3:?seconds down}"; DURATION="${4:-$((DOWN + 60))}" ;;
  *) sed -n '2,21p' "$0" >&2; exit 2 ;;
esac
BUILD="${BUILD:-build/default}"
command -v python3 >/dev/null || { echo "python3 is needed for the line writer" >&2; exit 2; }
source bench/footprint_common.sh

logdir="$root/logs"
mkdir -p "$logdir"
if [ "$MODE" = idle ]; then
  for i in $(seq 10); do
    python3 -c 'import sys; sys.stdout.write(("x" * 199 + "\n") * 100)' >"$logdir/app$i.log"
  done
fi

start_sim --scenario demo --log-file "$logdir/app*.log" --logs-down "$DOWN"
start_agent false false

# Collection starts once a heartbeat answer has pushed the group and a later reload has taken
# it in: a first line written beforehand shows when that happened (its file is taken up).
file="$logdir/app.log"
[ "$MODE" = idle ] || echo "first line" >"$file"
started() { grep -q 'Start to collect a new log file' "$home/logs/mavro.log" 2>/dev/null; }
for _ in $(seq 300); do
  started && break
  sleep 1
done
started || { echo "collection did not start within 300 s" >&2; exit 1; }
# The idle files are read once from their start; the window begins after that.
[ "$MODE" = idle ] && sleep 10
[ -d /proc/"$pid" ] || { echo "the agent exited early:" >&2; cat "$root/agent.out" >&2; exit 1; }

echo "agent pid $pid, simulator $url, measuring"
hz="$(getconf CLK_TCK)"
start_ticks="$(cpu_ticks)"
start_time="$(date +%s.%N)"
if [ "$RATE" -gt 0 ]; then
  # 200-byte lines (199 characters and the line feed), written in 10 ms slices so the rate is
  # steady; each line carries its number.
  python3 - "$file" "$RATE" "$DURATION" <<'PY' &
import sys, time
path, rate, duration = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
n = 0
start = time.monotonic()
with open(path, "a", buffering=1 << 20) as f:
    while True:
        elapsed = time.monotonic() - start
        if elapsed >= duration:
            break
        want = int(rate * elapsed)
        while n < want:
            n += 1
            head = "line %09d " % n
            f.write(head + "x" * (199 - len(head)) + "\n")
        f.flush()
        time.sleep(0.01)
PY
  writer_pid=$!
  pids+=("$writer_pid")
fi

peak_private=0
elapsed=0
while :; do
  p="$(private_kib)"
  [ "$p" -gt "$peak_private" ] && peak_private="$p"
  sleep 1
  elapsed=$((elapsed + 1))
  if [ "$RATE" -gt 0 ]; then
    kill -0 "$writer_pid" 2>/dev/null && continue
  elif [ "$elapsed" -lt "$DURATION" ]; then
    continue
  fi
  break
done

# Wait (at most 10 minutes) until record.json holds the file's end: every line delivered.
size=0
[ -f "$file" ] && size="$(stat -c %s "$file")"
delivered="no"
if [ "$RATE" -gt 0 ]; then
  for _ in $(seq 600); do
    p="$(private_kib)"
    [ "$p" -gt "$peak_private" ] && peak_private="$p"
    if grep -q "\"offset\":$size," "$root/work/record.json" 2>/dev/null; then
      delivered="yes"
      break
    fi
    sleep 1
  done
else
  delivered="n/a"
fi
end_ticks="$(cpu_ticks)"
end_time="$(date +%s.%N)"
hwm="$(awk '/^VmHWM:/ {print $2}' /proc/"$pid"/status)"
threads="$(awk '/^Threads:/ {print $2}' /proc/"$pid"/status)"
uploads="$(grep -c '/logs 201' "$root/sim.out" || true)"
refused="$(grep -c '/logs 503' "$root/sim.out" || true)"

awk -v hz="$hz" -v t0="$start_ticks" -v t1="$end_ticks" -v w0="$start_time" -v w1="$end_time" \
    -v size="$size" -v hwm="$hwm" -v priv="$peak_private" -v th="$threads" -v ok="$delivered" \
    -v up="$uploads" -v refused="$refused" -v mode="$MODE" -v rate="$RATE" 'BEGIN {
  cpu = (t1 - t0) / hz
  wall = w1 - w0
  mb = size / 1e6
  printf "mode                 %s, %d lines/s\n", mode, rate
  printf "window               %.1f s, %.2f MB written\n", wall, mb
  printf "CPU                  %.3f s = %.4f %% of one core", cpu, cpu / wall * 100
  if (mb > 0) printf ", %.2f ms per MB", cpu * 1000 / mb
  printf "\n"
  printf "peak resident VmHWM  %.2f MiB\n", hwm / 1024
  printf "peak private memory  %.2f MiB\n", priv / 1024
  printf "threads              %d\n", th
  printf "uploads              %d accepted, %d refused (503)\n", up, refused
  printf "all delivered        %s\n", ok
}'
