#!/usr/bin/env bash
# What long request lines cost the service in memory. For each shape of line
# (about 1 MiB each), a fresh service is sent one such line on each of
# CONNECTIONS connections at once; printed is the growth of its peak resident
# memory (VmHWM) per connection once every reply is in. Then, for each shape
# of request that idles afterwards, a fresh service takes IDLE connections
# that send one such line each, read the reply and stay open: printed are the
# resident memory (VmRSS) that each idle connection keeps, and what the
# process still holds once they have all closed.
#
#     bench/memory_run.sh [path/to/corvane-service]
#
# Settings (environment): BUILD (build/release), CONNECTIONS (8), IDLE (16).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
service=${1:-$build/corvane-service}
connections=${CONNECTIONS:-8}
idle=${IDLE:-16}
[ -x "$service" ] || { echo "memory_run: $service is missing; build it first" >&2; exit 1; }

source "$root/bench/servers.sh"

size=$((1 << 20))

# repeat TEXT COUNT: TEXT written COUNT times.
repeat() { awk -v text="$1" -v count="$2" 'BEGIN { for (i = 0; i < count; i++) printf "%s", text }'; }

# Each shape is one request line of at most 1 MiB, newline included.
make_lines() {
  { repeat '[' $((size - 1)); echo; } >"$work/deep_arrays"
  { repeat '{"a":' $(((size - 1) / 5)); echo; } >"$work/deep_objects"
  { printf '['; repeat '[],' $(((size - 4) / 3 - 1)); echo '[]]'; } >"$work/wide_array"
  local head='{"id":1,"method":"Logger_Init","params":{"level":"w","x":"'
  { printf '%s' "$head"; repeat x $((size - ${#head} - 4)); echo '"}}'; } >"$work/long_string"
  # Members with names of their own, which the whole document would keep.
  head='{"id":1,"method":"Logger_Init","params":{"level":"w"'
  { printf '%s' "$head"
    awk -v room=$((size - ${#head} - 3)) \
      'BEGIN { for (i = 0; room >= 16; i++) { m = sprintf(",\"%x\":[{}]", i); printf "%s", m; room -= length(m) } }'
    echo '}}'; } >"$work/wide_params"
  head='{"id":1,"method":"Logger_Init","params":{"level":"w'
  { printf '%s' "$head"; repeat w $((size - ${#head} - 4)); echo '"}}'; } >"$work/long_level"
  # A number too large for a double: the error reply quotes all of it.
  { printf '{"id":1'; repeat 0 $((size - 9)); echo '}'; } >"$work/long_number"
}

start_service() {
  service_port=$(free_port)
  start service "$service_port" "$service" --port "$service_port" --log-level w
  service_pid=$started_pid
}

stop_service() {
  kill "$service_pid"
  wait "$service_pid" 2>/dev/null || true
}

# send_line FILE: one connection that sends FILE and reads one reply line.
send_line() {
  exec 3<>"/dev/tcp/127.0.0.1/$service_port"
  cat "$1" >&3
  head -n 1 <&3 >/dev/null
  exec 3>&-
}

make_lines
echo "growth of peak resident memory per connection, $connections connections at once:"
for shape in deep_objects deep_arrays wide_array wide_params long_string; do
  start_service
  before=$(status_field "$service_pid" VmHWM)
  senders=()
  for _ in $(seq "$connections"); do
    send_line "$work/$shape" &
    senders+=("$!")
  done
  wait "${senders[@]}"
  after=$(status_field "$service_pid" VmHWM)
  awk -v s="$shape" -v b="$before" -v a="$after" -v n="$connections" \
    'BEGIN { printf "  %-13s %8.0f KiB\n", s, (a - b) / n }'
  stop_service
done

# idle_after SHAPE: connections that send one line of SHAPE each, read the
# reply and stay open; then they close.
idle_after() {
  local shape=$1 threads base idling closed fd fds=()
  start_service
  threads=$(status_field "$service_pid" Threads)
  base=$(status_field "$service_pid" VmRSS)
  for _ in $(seq "$idle"); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$service_port"
    cat "$work/$shape" >&"$fd"
    head -n 1 <&"$fd" >/dev/null
    fds+=("$fd")
  done
  sleep 1
  idling=$(status_field "$service_pid" VmRSS)
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  for _ in $(seq 100); do
    [ "$(status_field "$service_pid" Threads)" -le "$threads" ] && break
    sleep 0.1
  done
  sleep 1
  closed=$(status_field "$service_pid" VmRSS)
  awk -v s="$shape" -v b="$base" -v i="$idling" -v c="$closed" -v n="$idle" \
    'BEGIN { printf "  %-13s %8.0f KiB %11.0f KiB\n", s, (i - b) / n, c - b }'
  stop_service
}

echo "after one such request on each of $idle connections:"
printf '  %-13s %12s %15s\n' "" "per idle" "kept after close"
for shape in long_string long_level long_number; do
  idle_after "$shape"
done
