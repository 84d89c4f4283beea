#!/usr/bin/env bash
# What long request lines cost the service in memory. For each shape of line
# (about 1 MiB each), a fresh service is sent one such line on each of
# CONNECTIONS connections at once; printed are the growth of its peak
# resident memory (VmHWM) per connection once every reply is in, and the size
# of the reply to one such line (an error reply can quote the line, and its
# escapes can make it twice as long). Then, for each shape of request that
# idles afterwards, a fresh service takes IDLE connections that send one such
# line each, read the reply and stay open: printed are the resident memory
# (VmRSS) that each idle connection keeps, and what the process still holds
# once they have all closed.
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

# repeat TEXT COUNT: TEXT written COUNT times (taken from the environment, so
# that awk leaves its backslashes alone).
repeat() { TEXT=$1 awk -v count="$2" 'BEGIN { for (i = 0; i < count; i++) printf "%s", ENVIRON["TEXT"] }'; }

# line NAME HEAD FILL TAIL: the line HEAD, FILL repeated, TAIL and a newline,
# of at most 1 MiB (FILL is repeated as often as it fits).
line() {
  local room=$((size - ${#2} - ${#4} - 1))
  { printf '%s' "$2"; repeat "$3" $((room / ${#3})); printf '%s\n' "$4"; } >"$work/$1"
}

# Each shape is one request line of at most 1 MiB, newline included.
make_lines() {
  local init='{"id":1,"method":"Logger_Init","params":{"level":"w"'
  local rest=',"method":"Logger_Init","params":{"level":"w"}}'
  line deep_arrays '' '[' ''
  line deep_objects '' '{"a":' ''
  line wide_array '[' '[],' '[]]'
  line long_string "$init"',"x":"' x '"}}'
  # Members with names of their own, which the whole document would keep.
  { printf '%s' "$init"
    awk -v room=$((size - ${#init} - 3)) \
      'BEGIN { for (i = 0; room >= 16; i++) { m = sprintf(",\"%x\":[{}]", i); printf "%s", m; room -= length(m) } }'
    echo '}}'; } >"$work/wide_params"
  line long_level '{"id":1,"method":"Logger_Init","params":{"level":"w' w '"}}'
  # Numbers of 1 MiB. One too large for a double is refused with an error
  # reply that quotes all of it; the others are read as the number they are.
  line number_id '{"id":1' 0 '}'
  line number_negative '{"id":-1' 0 '}'
  line number_exponent '{"id":1e9' 0 '}'
  line number_level "${init%\"w\"}1" 0 '}}'
  line number_params "$init"',"x":1' 0 '}}'
  line number_array '[1' 0 ']'
  line number_bare 1 0 ''
  line number_fraction '{"id":1.' 0 "$rest"
  line number_exp_zeros '{"id":1e' 0 "$rest"
  # Tokens that the parser refuses, quoted whole in the error reply: a number
  # whose exponent has no digit, and a string that the newline ends unclosed.
  # The reply escapes each backslash and quotation mark of the quote again.
  line bad_exponent '{"id":1.' 0 'e}'
  line open_string '{"id":1,"method":"' x ''
  line open_escapes '{"id":1,"method":"' "\\\\" ''
  line open_quotes '{"id":1,"method":"' '\"' ''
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

# send_line FILE [SIZE_FILE]: one connection that sends FILE and reads one
# reply line, whose size in bytes goes to SIZE_FILE when given.
send_line() {
  exec 3<>"/dev/tcp/127.0.0.1/$service_port"
  cat "$1" >&3
  head -n 1 <&3 | wc -c >"${2:-/dev/null}"
  exec 3>&-
}

peak_shapes=(deep_objects deep_arrays wide_array wide_params long_string long_level
  number_id number_negative number_exponent number_level number_params number_array
  number_bare number_fraction number_exp_zeros bad_exponent open_string open_escapes
  open_quotes)

make_lines
echo "growth of peak resident memory per connection, $connections connections at once:"
printf '  %-16s %12s %11s\n' "" "peak growth" "reply"
for shape in "${peak_shapes[@]}"; do
  start_service
  before=$(status_field "$service_pid" VmHWM)
  senders=()
  for i in $(seq "$connections"); do
    if [ "$i" = 1 ]; then send_line "$work/$shape" "$work/reply" & else send_line "$work/$shape" & fi
    senders+=("$!")
  done
  wait "${senders[@]}"
  after=$(status_field "$service_pid" VmHWM)
  awk -v s="$shape" -v b="$before" -v a="$after" -v n="$connections" -v r="$(<"$work/reply")" \
    'BEGIN { printf "  %-16s %8.0f KiB %9d B\n", s, (a - b) / n, r }'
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
    'BEGIN { printf "  %-16s %8.0f KiB %11.0f KiB\n", s, (i - b) / n, c - b }'
  stop_service
}

echo "after one such request on each of $idle connections:"
printf '  %-16s %12s %15s\n' "" "per idle" "kept after close"
for shape in long_string long_level number_id open_escapes; do
  idle_after "$shape"
done
