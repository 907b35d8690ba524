#!/usr/bin/env bash
# Whole-process footprint of the agent doing metrics only (heartbeat and collection, detail
# monitoring on, so a collection tick every 10 seconds) against the endpoint simulator, at the
# agent's real pace (no AGENT_TIME_SCALE). At the end it reads the agent's
#   peak resident memory  VmHWM of /proc/PID/status
#   private memory        Private_Clean + Private_Dirty of /proc/PID/smaps_rollup
#   CPU                   utime + stime of /proc/PID/stat over the agent's wall time, in % of
#                         one core
# A library page counts as private only while no other process maps that library, so run it with
# no other agent on the machine, or the private figure comes out low.
# Usage: bench/agent_footprint.sh [SECONDS]   (default 600; the build in build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-600}"
BUILD="${BUILD:-build/default}"
source bench/footprint_common.sh

start_sim
start_agent true true
sleep 1
grep -q . /proc/"$pid"/status || { echo "the agent did not start" >&2; exit 1; }

echo "agent pid $pid, simulator $url, running ${DURATION}s"
# In the background, so an INT or TERM ends the wait at once and the clean-up runs.
sleep "$DURATION" &
pids+=("$!")
wait "$!"
[ -d /proc/"$pid" ] || { echo "the agent exited early:" >&2; cat "$root/agent.out" >&2; exit 1; }

hz="$(getconf CLK_TCK)"
read -r -a stat <<<"$(sed 's/^.*) //' /proc/"$pid"/stat)"
# After the ") " the fields start at 3 (state): utime is field 14, stime 15, starttime 22.
utime="${stat[11]}"
stime="${stat[12]}"
start="${stat[19]}"
uptime="$(cut -d' ' -f1 /proc/uptime)"
hwm="$(awk '/^VmHWM:/ {print $2}' /proc/"$pid"/status)"
rss="$(awk '/^VmRSS:/ {print $2}' /proc/"$pid"/status)"
threads="$(awk '/^Threads:/ {print $2}' /proc/"$pid"/status)"
private="$(private_kib)"
posts="$(grep -c '/metric-data 201' "$root/sim.out" || true)"
details="$(grep -c '/detailed-metric-data 201' "$root/sim.out" || true)"
beats="$(grep -c '/agent-status 200' "$root/sim.out" || true)"

awk -v hz="$hz" -v u="$utime" -v s="$stime" -v st="$start" -v up="$uptime" \
    -v hwm="$hwm" -v rss="$rss" -v priv="$private" -v th="$threads" \
    -v posts="$posts" -v details="$details" -v beats="$beats" 'BEGIN {
  wall = up - st / hz
  cpu = (u + s) / hz
  printf "wall time            %.0f s\n", wall
  printf "peak resident VmHWM  %.2f MiB (now %.2f MiB)\n", hwm / 1024, rss / 1024
  printf "private memory       %.2f MiB\n", priv / 1024
  printf "CPU                  %.4f %% of one core (%.2f s: user %.2f s, system %.2f s)\n", cpu / wall * 100, cpu, u / hz, s / hz
  printf "threads              %d\n", th
  printf "posts                %d metric-data, %d detailed-metric-data, %d heartbeats\n", posts, details, beats
}'
