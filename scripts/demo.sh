#!/usr/bin/env bash
# Runs the agent's main job on this machine: builds, starts the endpoint simulator (metadata
# service and every cloud endpoint) on 127.0.0.1, lays out a temporary agent home pointing at it
# and runs the agent. The simulator prints one line per request; its live page shows each request
# decoded, with controls to pause the endpoint, push configurations and queue tasks. After the
# first heartbeat the demo pushes a log configuration for its own log file, so log uploads show
# too. Ctrl+C (or the end of DEMO_SECONDS) stops the agent cleanly: the last request is its
# "stopped" notice.
#   DEMO_TIME_SCALE   divides the agent's own periods (default 10: a heartbeat every 6 s)
#   DEMO_SECONDS      stop after this many seconds (default: run until Ctrl+C)
#   DEMO_SHOW_BODIES  1: the console shows each decoded body under its line too
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target agent cloudsim_bin

demo=$(mktemp -d /tmp/agent-demo.XXXXXX)
home="$demo/agent-home"
work="$demo/work"
mkdir -p "$home" "$work" "$demo/app-logs"
echo "demo directory: $demo"

sim_pid=""
agent_pid=""
writer_pid=""
printer_pid=""
finished=""

# Waits up to $2 tenths of a second for process $1 to end; false if it still runs.
gone_within() {
  local i
  for ((i = 0; i < $2; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$1" 2>/dev/null
}

# Nothing here is ended with SIGKILL, and every helper leaves by itself, so the shell has no
# "Killed" or "Terminated" line to print.
finish() {
  [ -n "$finished" ] && return
  finished=1
  trap '' INT TERM HUP
  if [ -n "$agent_pid" ]; then
    echo "stopping the agent (agent stop)"
    # The running agent first leaves quietly (signal 20: how a newer agent asks it to make way);
    # then `agent stop` sends the "stopped" heartbeat, so nothing can follow that notice.
    if kill -TSTP "$agent_pid" 2>/dev/null && ! gone_within "$agent_pid" 100; then
      kill -CONT "$agent_pid" 2>/dev/null || true
      kill -TERM "$agent_pid" 2>/dev/null || true
      gone_within "$agent_pid" 100 || echo "the agent (pid $agent_pid) did not stop"
    fi
    wait "$agent_pid" 2>/dev/null || true
    (cd "$work" && AGENT_TIME_SCALE="${DEMO_TIME_SCALE:-10}" "$home/agent" stop) || true
  fi
  if [ -n "$sim_pid" ]; then
    # Let the printer show the notice before the simulator goes.
    for _ in $(seq 30); do
      grep -q ' agent=stopped$' "$demo/cloudsim.out" && break
      sleep 0.1
    done
    sleep 0.5
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -f "$demo/running"
  [ -n "$writer_pid" ] && wait "$writer_pid" 2>/dev/null || true
  [ -n "$printer_pid" ] && wait "$printer_pid" 2>/dev/null || true
  echo "agent logs kept in $home/logs"
}
trap finish EXIT
trap 'finish; exit 130' INT TERM HUP

# A log file for the log service to follow once a heartbeat switches collection on; the writer
# ends by itself once the demo removes its "running" file.
touch "$demo/running"
( while [ -e "$demo/running" ]; do echo "$(date '+%Y-%m-%d %H:%M:%S') demo application line $RANDOM" >> "$demo/app-logs/app.log"; sleep 1; done ) &
writer_pid=$!

show_bodies=()
[ "${DEMO_SHOW_BODIES:-0}" = 1 ] && show_bodies=(--show-bodies)
# The simulator and the agent run in sessions of their own: Ctrl+C reaches only this script, which
# then stops them in order (the simulator must still answer the agent's last notice).
setsid "$root/build/default/cloudsim" --port 0 --scenario demo "${show_bodies[@]}" \
  > "$demo/cloudsim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^live page: ' "$demo/cloudsim.out" 2>/dev/null && break
  sleep 0.1
done
base=$(sed -n 's/^listening on //p' "$demo/cloudsim.out" | head -n 1)
page=$(sed -n 's/^live page: //p' "$demo/cloudsim.out" | head -n 1)
[ -n "$base" ] && [ -n "$page" ] || { cat "$demo/cloudsim.out"; echo "the simulator did not start"; exit 1; }
echo "endpoint simulator: $base"
echo "live page: $page   (open it in a browser)"
# The printer ends with the simulator.
tail -n +4 --pid="$sim_pid" -f "$demo/cloudsim.out" | sed -u 's/^/[cloud] /' &
printer_pid=$!

cp "$root/build/default/agent" "$home/agent"
cp "$root/packaging/logs_config.xml" "$home/"
cat > "$home/conf.json" <<JSON
{"InstanceId":"","ProjectId":"","RegionId":"demo-region-1","MetadataEndpoint":"$base"}
JSON
cat > "$home/conf_kymo.json" <<JSON
{"Endpoint":"$base","enable_processes":[],"specified_procs":[],"EnablePlugin":false}
JSON
cat > "$home/conf_mavro.json" <<JSON
{"Endpoint":"$base","Groups":[]}
JSON
cat > "$home/conf_assistant.json" <<JSON
{"Endpoint":"$base"}
JSON

echo "starting the agent from $work (Ctrl+C ends the demo)"
cd "$work"
AGENT_TIME_SCALE="${DEMO_TIME_SCALE:-10}" setsid "$home/agent" &
agent_pid=$!
start=$SECONDS

# After the first heartbeat, the log configuration for the demo's own file, as a server would
# push it (the page's "Push a log configuration" does the same).
pushed=""
while kill -0 "$agent_pid" 2>/dev/null; do
  if [ -z "$pushed" ] && grep -q '^POST /V1.0/[^ ]*/agent-status 200' "$demo/cloudsim.out"; then
    curl -fsS -X POST -H 'Content-Type: application/json' \
      -d "{\"log\":{\"enable\":true,\"path\":\"$demo/app-logs/*.log\"}}" "${page}api/push" >/dev/null &&
      echo "pushed a log configuration for $demo/app-logs/*.log into the next heartbeat answer"
    pushed=1
  fi
  if [ -n "${DEMO_SECONDS:-}" ] && ((SECONDS - start >= DEMO_SECONDS)); then break; fi
  sleep 1
done
