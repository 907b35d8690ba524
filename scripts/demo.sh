#!/usr/bin/env bash
# Runs the agent's main job on this machine: builds, starts the endpoint simulator (metadata
# service and every cloud endpoint) on 127.0.0.1, lays out a temporary agent home pointing at it
# and runs the agent in the foreground. The simulator prints every request it receives.
#   DEMO_TIME_SCALE  divides the agent's own periods (default 10: a heartbeat every 6 s)
#   DEMO_SECONDS     stop after this many seconds (default: run until Ctrl+C)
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
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  # The simulator, the log writer and the traffic printer.
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  echo "agent logs kept in $home/logs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A log file for the log service to follow once a heartbeat switches collection on.
( while true; do echo "$(date '+%Y-%m-%d %H:%M:%S') demo application line $RANDOM" >> "$demo/app-logs/app.log"; sleep 1; done ) &

"$root/build/default/cloudsim" --port 0 --scenario demo --log-file "$demo/app-logs/*.log" \
  > "$demo/cloudsim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$demo/cloudsim.out" 2>/dev/null && break
  sleep 0.1
done
base=$(sed -n 's/^listening on //p' "$demo/cloudsim.out" | head -n 1)
[ -n "$base" ] || { cat "$demo/cloudsim.out"; echo "the simulator did not start"; exit 1; }
echo "endpoint simulator: $base"
tail -n +2 -f "$demo/cloudsim.out" | sed 's/^/[cloud] /' &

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
AGENT_TIME_SCALE="${DEMO_TIME_SCALE:-10}" "$home/agent" &
agent_pid=$!
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  wait "$agent_pid"
fi
