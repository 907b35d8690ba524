#!/usr/bin/env bash
# How the agent's cost grows with the number of log files, at its real pace (no AGENT_TIME_SCALE),
# against the endpoint simulator on 127.0.0.1. Metrics collection is off.
#
#   bench/log_scale.sh [FILES]    FILES: the folder sizes, default "10 100 1000 10000"
#
# For each N of FILES, one topic over a folder of N files (one run of the agent):
#   idle    every file known and sent whole (its record.json is laid out before the start)
#   active  1 % of the files (at least 1) grow by 10 lines/s each; every line carries the time it
#           was written, and the delay is taken when the simulator's output shows it
# Then 100 topics of 10 files each, idle; then the drain of a backlog of 10, 100 and 1,000 files
# of 100 lines each: the agent starts with the files present and none of them known, and the
# time runs from the moment the pushed group reaches it until the simulator holds every line.
#
# Figures: CPU is the time on a core of all the agent's threads (/proc/PID/task/*/schedstat, in
# ns), over the phase's wall time; private memory (USS) is the highest Private_Clean +
# Private_Dirty of /proc/PID/smaps_rollup sampled every second; peak RSS is VmHWM at the end of
# the phase. IDLE_SECONDS and ACTIVE_SECONDS (default 20 each) set the phases' length, DRAINS the
# backlog sizes; TOPICS=0 leaves out the 100 topics. KEEP=1 keeps the run's folder. Run it with no other agent on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
FILES="${1:-10 100 1000 10000}"
IDLE_SECONDS="${IDLE_SECONDS:-20}"
ACTIVE_SECONDS="${ACTIVE_SECONDS:-20}"
DRAINS="${DRAINS:-10 100 1000}"
BUILD="${BUILD:-build/default}"
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 2; }
source bench/footprint_common.sh

# The simulator's output passes through a stamper that prefixes every line with the time it was
# read (ms since 1970) and, for each "T<ms>" mark of a delivered line, appends the delay to
# $phase_dir/delays and keeps the count of marks and the last arrival in $phase_dir/count.
cat >"$root/stamp.py" <<'PY'
import os, re, sys, time
fifo, out, state = sys.argv[1], sys.argv[2], sys.argv[3]
mark = re.compile(r"\bT(\d{13})\b")
count, last = 0, 0
with open(fifo, "r", errors="replace") as src, open(out, "a") as dst:
    for line in src:
        now = int(time.time() * 1000)
        dst.write("%d %s" % (now, line))
        dst.flush()
        found = mark.findall(line)
        if not found:
            continue
        try:
            phase = open(state).read().strip()
        except OSError:
            continue
        count += len(found)
        last = now
        with open(os.path.join(phase, "delays"), "a") as d:
            d.write("".join("%d\n" % (now - int(t)) for t in found))
        tmp = os.path.join(phase, "count.tmp")
        with open(tmp, "w") as c:
            c.write("%d %d\n" % (count, last))
        os.replace(tmp, os.path.join(phase, "count"))
PY

run_no=0
# Starts the simulator (demo scenario, one topic per pattern given) behind the stamper; sets
# `url`, and `phase_dir` for the marks.
start_stamped_sim() {
  run_no=$((run_no + 1))
  run="$root/run$run_no"
  mkdir -p "$run"
  phase_dir="$run/phase0"
  mkdir -p "$phase_dir"
  echo "$phase_dir" >"$run/phase"
  mkfifo "$run/sim.fifo"
  python3 "$root/stamp.py" "$run/sim.fifo" "$run/sim.out" "$run/phase" &
  pids+=("$!")
  local args=()
  sim_patterns=("$@")
  for p in "$@"; do args+=(--log-file "$p"); done
  "$BUILD/cloudsim" --port 0 --scenario demo --no-metrics --show-bodies "${args[@]}" >"$run/sim.fifo" 2>&1 &
  pids+=("$!")
  url=""
  for _ in $(seq 100); do
    url="$(sed -n "s/^[0-9]* listening on //p" "$run/sim.out" 2>/dev/null || true)"
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "the simulator did not start" >&2; exit 1; }
}
new_phase() {
  phase_dir="$run/$1"
  mkdir -p "$phase_dir"
  echo "$phase_dir" >"$run/phase"
}
marks() { [ -f "$phase_dir/count" ] && cut -d' ' -f1 "$phase_dir/count" || echo 0; }

# The agent's home and working folder are per run; footprint_common's start_agent uses $root. The
# agent starts with the simulator's group in its conf_mavro.json, so the first heartbeat answer
# (60 s after the start) only switches collection on, and start positions are taken at the start:
# system-time files present then are collected only from their end.
start_run_agent() {
  local saved="$root" topics="" i=0 p
  for p in "${sim_patterns[@]}"; do
    i=$((i + 1))
    local id="demo-topic"
    [ "$i" -gt 1 ] && id="demo-topic-$i"
    topics+="${topics:+,}{\"LogTopicId\":\"$id\",\"Path\":\"$p\",\"TimeExtractMode\":\"SYSTEM_TIME\","
    topics+="\"TimeExtractPattern\":\"\",\"SingleLineLog\":true,\"MultiLineLogMarkTimePattern\":\"\","
    topics+="\"MultiLineLogMarkRegex\":\"\",\"IsOsLog\":false}"
  done
  root="$run"
  MAVRO_GROUPS="[{\"GroupId\":\"demo-group\",\"Topics\":[$topics]}]" start_agent false false
  root="$saved"
}
stop_run() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[$i]}"; done
  pids=()
}

# The arrival (ms) of the first heartbeat answer, which switches collection on; the next tick
# collects.
wait_for_enable() {
  for _ in $(seq 900); do
    enabled_at="$(awk '/ POST .*\/heartbeat 200 / {print $1; exit}' "$run/sim.out")"
    [ -n "$enabled_at" ] && return 0
    [ -d /proc/"$pid" ] || { echo "the agent exited:" >&2; cat "$run/agent.out" >&2; exit 1; }
    sleep 0.2
  done
  echo "no heartbeat within 180 s" >&2
  exit 1
}
# Once the agent has taken its start positions (before collection is switched on).
wait_for_start() {
  for _ in $(seq 300); do
    grep -q 'Start to extract' "$home/logs/mavro.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the agent did not start extracting within 30 s" >&2
  exit 1
}

cpu_ns() { cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
now_s() { date +%s.%N; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' /proc/"$pid"/status; }

# Watches for SECONDS (or until the command given returns 0, at most SECONDS), sampling private
# memory; sets cpu_pct, peak_priv (KiB) and wall.
measure() {
  local seconds="$1"
  shift
  local c0 t0 p
  c0="$(cpu_ns)"
  t0="$(now_s)"
  peak_priv=0
  local end=$(($(date +%s) + seconds))
  while [ "$(date +%s)" -lt "$end" ]; do
    p="$(private_kib)"
    [ "$p" -gt "$peak_priv" ] && peak_priv="$p"
    if [ $# -gt 0 ] && "$@"; then break; fi
    sleep 1
  done
  local c1 t1
  c1="$(cpu_ns)"
  t1="$(now_s)"
  wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')"
  cpu_pct="$(awk -v a="$c0" -v b="$c1" -v w="$wall" 'BEGIN {printf "%.4f", (b - a) / 1e9 / w * 100}')"
}

# N files of one line each in $1, none sharing a first line, and a record.json in $2 that knows
# each one as sent whole: the agent starts as after a long run over them.
lay_out_known() {
  python3 - "$1" "$2" "$3" <<'PY'
import hashlib, json, os, sys
folder, work, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(folder, exist_ok=True)
os.makedirs(work, exist_ok=True)
states = []
for i in range(n):
    path = os.path.join(folder, "app%05d.log" % i)
    first = "started file %d of the scale benchmark" % i
    with open(path, "w") as f:
        f.write(first + "\n")
    st = os.stat(path)
    states.append({"filePath": path, "offset": st.st_size,
                   "fileStateOs": {"idxhi": st.st_ino >> 32, "idxlo": st.st_ino & 0xFFFFFFFF,
                                   "vol": st.st_dev},
                   "finger_print": hashlib.md5(first.encode()).hexdigest(), "finished": True,
                   "timestamp": "2026-01-01T00:00:00Z", "line_number": 1})
rec = os.path.join(work, "record.json")
prev = []
if os.path.exists(rec):
    prev = json.load(open(rec))
with open(rec, "w") as f:
    json.dump(prev + states, f, separators=(",", ":"))
os.chmod(rec, 0o600)
PY
}

percentiles() {
  [ -s "$1" ] || { echo "- -"; return 0; }
  sort -n "$1" | awk '{v[NR] = $1} END {
    m = v[int((NR + 1) / 2)]; i = int(NR * 0.99 + 0.999); if (i < 1) i = 1; if (i > NR) i = NR
    printf "%.2f %.2f\n", m / 1000, v[i] / 1000 }'
}

results=()
row() { results+=("$(printf "$@")"); }

for n in $FILES; do
  start_stamped_sim "$root/scale$n/*.log"
  lay_out_known "$root/scale$n" "$run/work" "$n"
  start_run_agent
  echo "N=$n: agent pid $pid, waiting for the group" >&2
  wait_for_enable
  sleep 3  # the first ticks after it
  new_phase idle
  measure "$IDLE_SECONDS"
  idle_cpu="$cpu_pct" idle_priv="$peak_priv" idle_hwm="$(hwm_kib)"
  active=$(((n + 99) / 100))
  new_phase active
  python3 - "$root/scale$n" "$n" "$active" "$ACTIVE_SECONDS" <<'PY' &
import os, sys, time
folder, n, k, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
step = max(1, n // k)
files = [open(os.path.join(folder, "app%05d.log" % (i * step)), "a") for i in range(k)]
start = time.monotonic()
seq = 0
while True:
    elapsed = time.monotonic() - start
    if elapsed >= seconds:
        break
    # 10 lines/s per file, spread over the second.
    for f in files:
        seq += 1
        f.write("T%d line %d %s\n" % (int(time.time() * 1000), seq, "x" * 120))
        f.flush()
    time.sleep(max(0.0, start + (seq // k) / 10.0 - time.monotonic()))
PY
  writer=$!
  pids+=("$writer")
  want=$((active * 10 * ACTIVE_SECONDS))
  writer_done() { ! kill -0 "$writer" 2>/dev/null; }
  measure "$((ACTIVE_SECONDS + 2))" writer_done
  act_cpu="$cpu_pct" act_priv="$peak_priv"
  delivered() { [ "$(marks)" -ge "$want" ]; }
  for _ in $(seq 300); do delivered && break; sleep 0.1; done
  act_hwm="$(hwm_kib)"
  read -r med p99 < <(percentiles "$phase_dir/delays")
  row "%6d files  idle %8.4f %% (%6.2f us/file/tick) %7.2f MiB %7.2f MiB | %4d active %8.4f %% %7.2f MiB %7.2f MiB | delay %6s / %6s s (%d of %d lines)" \
    "$n" "$idle_cpu" "$(awk -v c="$idle_cpu" -v n="$n" 'BEGIN {print c / 100 * 1e6 / n}')" "$(awk -v k="$idle_priv" 'BEGIN {print k / 1024}')" \
    "$(awk -v k="$idle_hwm" 'BEGIN {print k / 1024}')" "$active" "$act_cpu" \
    "$(awk -v k="$act_priv" 'BEGIN {print k / 1024}')" "$(awk -v k="$act_hwm" 'BEGIN {print k / 1024}')" \
    "$med" "$p99" "$(marks)" "$want"
  echo "${results[-1]}" >&2
  stop_run
done

# 100 topics of 10 files each.
if [ "${TOPICS:-100}" -gt 0 ]; then
topics=()
  for t in $(seq 100); do topics+=("$root/topics/t$t/*.log"); done
start_stamped_sim "${topics[@]}"
for t in $(seq 100); do lay_out_known "$root/topics/t$t" "$run/work" 10; done
start_run_agent
echo "100 topics: agent pid $pid, waiting for the group" >&2
wait_for_enable
sleep 3
new_phase idle
measure "$IDLE_SECONDS"
row "100 topics x 10 files idle %8.4f %% %7.2f MiB %7.2f MiB" "$cpu_pct" \
  "$(awk -v k="$peak_priv" 'BEGIN {print k / 1024}')" "$(awk -v k="$(hwm_kib)" 'BEGIN {print k / 1024}')"
echo "${results[-1]}" >&2
stop_run
fi

# Backlogs: n files of 100 lines each, present at the start, none known.
for n in $DRAINS; do
  start_stamped_sim "$root/drain$n/*.log"
  mkdir -p "$root/drain$n"
  new_phase drain
  start_run_agent
  wait_for_start
  echo "drain $n: agent pid $pid, waiting for the heartbeat" >&2
  python3 - "$root/drain$n" "$n" <<'PY'
import os, sys, time
folder, n = sys.argv[1], int(sys.argv[2])
stamp = int(time.time() * 1000)
for i in range(n):
    with open(os.path.join(folder, "old%05d.log" % i), "w") as f:
        f.write("".join("T%d file %d line %d %s\n" % (stamp, i, j, "y" * 100) for j in range(100)))
PY
  wait_for_enable
  t0="$enabled_at"
  want=$((n * 100))
  drained() { [ "$(marks)" -ge "$want" ]; }
  measure 600 drained
  last="$(cut -d' ' -f2 "$phase_dir/count" 2>/dev/null || echo 0)"
  secs="$(awk -v a="$t0" -v b="$last" 'BEGIN {printf "%.1f", (b - a) / 1000}')"
  drained || secs=">600 (incomplete)"
  row "drain %5d files x 100 lines: %s s (%d of %d lines), CPU %.2f %%, private %.2f MiB, peak RSS %.2f MiB" \
    "$n" "$secs" "$(marks)" "$want" "$cpu_pct" "$(awk -v k="$peak_priv" 'BEGIN {print k / 1024}')" \
    "$(awk -v k="$(hwm_kib)" 'BEGIN {print k / 1024}')"
  echo "${results[-1]}" >&2
  stop_run
done

echo
echo "                      CPU (% core)  private    peak RSS  |        CPU (% core)  private    peak RSS  | delivery median / p99"
for r in "${results[@]}"; do echo "$r"; done
cat <<'GOALS'

goals: idle with 10 files <= 0.05 % of a core; 1,000 idle files <= 1 %; 10,000 <= 10 %; cost per
idle file per tick within 2x from 10 to 10,000 files; 100 topics x 10 files under 1 % idle;
delivery delay of an active file's line among 1,000 files: median <= 2 s; 300 files of 100 lines
drain in <= 15 s.
GOALS
