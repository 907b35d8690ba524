# Shared by the whole-agent footprint scripts (sourced, not run): the binaries, a temporary root,
# the simulator, an agent home and the clean-up of every process the script started.
# The caller sets BUILD and adds the PIDs it starts to `pids`; `root` is made here.

for bin in "$BUILD/agent" "$BUILD/cloudsim"; do
  [ -x "$bin" ] || { echo "missing $bin: build with cmake --build --preset default" >&2; exit 2; }
done

root="$(mktemp -d "${TMPDIR:-/tmp}/agent-footprint-XXXXXX")"
pids=()

# Ends one process this script started, by its recorded PID: TERM, up to 5 seconds, then KILL.
# A non-zero exit status (143 after TERM) is expected, so nothing here may trip `set -e`.
stop_pid() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
# Newest first: the waits and writers, then the agent, then the simulator.
cleanup() {
  set +e
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[$i]}"; done
  if [ -n "${KEEP:-}" ]; then echo "kept $root" >&2; else rm -rf "$root"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts the simulator on a free port of 127.0.0.1 with the given options; sets `url`. It prints
# one line per request into $root/sim.out.
start_sim() {
  "$BUILD/cloudsim" --port 0 "$@" >"$root/sim.out" 2>&1 &
  pids+=("$!")
  url=""
  for _ in $(seq 100); do
    url="$(sed -n 's/^listening on //p' "$root/sim.out")"
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "the simulator did not start" >&2; cat "$root/sim.out" >&2; exit 1; }
}

# Lays out the agent's home in $root/home against `url` and starts it at its real pace in
# $root/work; sets `pid`. $1: metrics on (true/false), $2: detail monitoring (true/false).
# MAVRO_GROUPS (JSON, default []) are the log groups conf_mavro.json starts with.
start_agent() {
  home="$root/home"
  mkdir -p "$home" "$root/work"
  cp "$BUILD/agent" "$home/agent"
  cat >"$home/conf.json" <<JSON
{"InstanceId":"","ProjectId":"","AccessKey":"","SecretKey":"","RegionId":"sim-region-1",
 "ClientPort":0,"PortNum":0,"DetailMonitorEnable":$2,"MetadataEndpoint":"$url"}
JSON
  cat >"$home/conf_kymo.json" <<JSON
{"Enable":$1,"Endpoint":"$url","enable_processes":[],"specified_procs":[],"EnablePlugin":false}
JSON
  cat >"$home/conf_mavro.json" <<JSON
{"Endpoint":"$url","Groups":${MAVRO_GROUPS:-[]}}
JSON
  cat >"$home/conf_assistant.json" <<JSON
{"Enable":false,"Endpoint":"$url","EnablePlugin":false}
JSON
  cp packaging/logs_config.xml "$home/logs_config.xml"
  env -u AGENT_TIME_SCALE -C "$root/work" "$home/agent" >"$root/agent.out" 2>&1 &
  pid=$!  # env execs the agent: the same process
  pids+=("$pid")
}

# The agent's CPU so far in clock ticks (utime + stime), and its private memory in KiB.
cpu_ticks() { sed 's/^.*) //' /proc/"$pid"/stat | awk '{print $12 + $13}'; }
private_kib() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' /proc/"$pid"/smaps_rollup; }
