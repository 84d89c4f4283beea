#!/usr/bin/env bash
# The load run: the service beside the floor server (one blocking thread per
# connection, a fixed reply, no JSON), both pinned to the same cores and
# driven by the closed-loop load client pinned to other cores. Prints, for
# each number of connections, the median throughput and p99 latency of each
# server over several runs and the service's ratio to the floor; then the
# resident memory that each idle connection costs. With BASELINE set to
# another corvane-service (an older build, say), that one is measured in turn
# with the other two, and the service's ratio to it is printed too.
#
#     bench/load_run.sh [path/to/corvane-service]
#
# Build first: cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
#              -DCORVANE_BUILD_BENCH=ON && cmake --build build/release
# Settings (environment): BUILD (build/release), SERVER_CPUS (0-3),
# CLIENT_CPUS (4-7), CONNECTIONS ("1 8 64 256 1024"), RUNS (3), DURATION (5 s),
# WARMUP (1 s), IDLE (1000), BASELINE (none).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
service=${1:-$build/corvane-service}
client=$build/bench/load_client
floor=$build/bench/floor_server
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
connections=${CONNECTIONS:-1 8 64 256 1024}
runs=${RUNS:-3}
duration=${DURATION:-5}
warmup=${WARMUP:-1}
idle=${IDLE:-1000}
baseline=${BASELINE:-}

for program in "$service" "$client" "$floor" ${baseline:+"$baseline"}; do
  [ -x "$program" ] || { echo "load_run: $program is missing; build it first" >&2; exit 1; }
done

# Every idle connection takes a descriptor in the client and in the server.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -gt $((idle * 2 + 1024)) ]; then
  ulimit -n $((idle * 2 + 1024))
else
  ulimit -n "$hard"
fi

source "$root/bench/servers.sh"

# wait_threads PID COUNT CMP: waits (up to 20 s) until the server's thread
# count is at least (ge) or at most (le) COUNT.
wait_threads() {
  for _ in $(seq 200); do
    local now
    now=$(status_field "$1" Threads)
    if { [ "$3" = ge ] && [ "$now" -ge "$2" ]; } || { [ "$3" = le ] && [ "$now" -le "$2" ]; }; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# idle_kib PID PORT PRIME: resident memory per idle connection, in KiB; the
# connections send nothing (PRIME 0) or one request each (PRIME 1).
idle_kib() {
  local pid=$1 port=$2 prime=$3 threads before after client_pid
  threads=$(status_field "$pid" Threads)
  before=$(status_field "$pid" VmRSS)
  taskset -c "$client_cpus" "$client" --port "$port" --idle "$idle" --prime "$prime" --hold 120 \
    >"$work/idle.out" 2>&1 &
  client_pid=$!
  if ! wait_threads "$pid" $((threads + idle)) ge; then
    echo "load_run: the server did not reach $idle connection threads" >&2
    kill "$client_pid"
    exit 1
  fi
  sleep 1
  after=$(status_field "$pid" VmRSS)
  kill "$client_pid"
  wait "$client_pid" 2>/dev/null || true
  wait_threads "$pid" "$threads" le || true
  awk -v b="$before" -v a="$after" -v n="$idle" 'BEGIN { printf "%.1f", (a - b) / n }'
}

# measure PORT CONNECTIONS: one load run; sets rps and p99.
measure() {
  local out
  if ! out=$(taskset -c "$client_cpus" "$client" --port "$1" --connections "$2" \
               --duration "$duration" --warmup "$warmup"); then
    echo "load_run: the load run with $2 connections on port $1 failed" >&2
    exit 1
  fi
  rps=$(sed -n 's/.* rps=\([^ ]*\).*/\1/p' <<<"$out")
  p99=$(sed -n 's/.* p99_us=\([^ ]*\).*/\1/p' <<<"$out")
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
  print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

floor_port=$(free_port)
start floor "$floor_port" taskset -c "$server_cpus" "$floor" --port "$floor_port" --lifetime 3600
floor_pid=$started_pid
service_port=$(free_port)
start service "$service_port" taskset -c "$server_cpus" "$service" --port "$service_port" \
  --log-level w
service_pid=$started_pid
if [ -n "$baseline" ]; then
  baseline_port=$(free_port)
  start baseline "$baseline_port" taskset -c "$server_cpus" "$baseline" --port "$baseline_port" \
    --log-level w
fi

floor_silent=$(idle_kib "$floor_pid" "$floor_port" 0)
service_silent=$(idle_kib "$service_pid" "$service_port" 0)
floor_primed=$(idle_kib "$floor_pid" "$floor_port" 1)
service_primed=$(idle_kib "$service_pid" "$service_port" 1)

echo "server cores $server_cpus, client cores $client_cpus; median of $runs runs of ${duration} s"
header=$(printf '%11s %13s %13s %6s %10s %10s %6s' connections "floor req/s" "service req/s" \
  ratio "floor p99" "svc p99" ratio)
if [ -n "$baseline" ]; then
  header+=$(printf ' %14s %9s %10s %9s' "baseline req/s" "svc/base" "base p99" "svc/base")
fi
echo "$header"
for c in $connections; do
  floor_rps="" floor_p99="" service_rps="" service_p99="" base_rps="" base_p99=""
  for _ in $(seq "$runs"); do
    measure "$floor_port" "$c"
    floor_rps+=" $rps" floor_p99+=" $p99"
    measure "$service_port" "$c"
    service_rps+=" $rps" service_p99+=" $p99"
    if [ -n "$baseline" ]; then
      measure "$baseline_port" "$c"
      base_rps+=" $rps" base_p99+=" $p99"
    fi
  done
  fr=$(echo "$floor_rps" | median) fp=$(echo "$floor_p99" | median)
  sr=$(echo "$service_rps" | median) sp=$(echo "$service_p99" | median)
  awk -v c="$c" -v fr="$fr" -v sr="$sr" -v fp="$fp" -v sp="$sp" 'BEGIN {
    printf "%11d %13.0f %13.0f %6.2f %8.1fus %8.1fus %6.2f", c, fr, sr, sr / fr, fp, sp, sp / fp }'
  if [ -n "$baseline" ]; then
    br=$(echo "$base_rps" | median) bp=$(echo "$base_p99" | median)
    awk -v sr="$sr" -v br="$br" -v sp="$sp" -v bp="$bp" 'BEGIN {
      printf " %14.0f %9.2f %8.1fus %9.2f", br, sr / br, bp, sp / bp }'
  fi
  echo
done
echo "resident memory per idle connection, $idle connections:"
echo "  silent since connecting:   floor $floor_silent KiB, service $service_silent KiB"
echo "  silent after one request:  floor $floor_primed KiB, service $service_primed KiB"
