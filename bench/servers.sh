# shellcheck shell=bash
# Starting servers on 127.0.0.1 for the bench scripts, which source this file.
# Sourcing it makes a work directory, $work, for the servers' output; when the
# script exits, every server started here is stopped and $work removed.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port that nothing listens on, below the range from which the system hands
# out the local ports of connections: a port of a connection that has just
# closed can still refuse a bind for a minute.
free_port() {
  local port lowest _
  read -r lowest _ </proc/sys/net/ipv4/ip_local_port_range
  for _ in $(seq 100); do
    port=$((1024 + RANDOM % (lowest - 1024)))
    port_in_use "$port" || { echo "$port"; return; }
  done
  echo "${0##*/}: no free port found" >&2
  exit 1
}

# start NAME PORT COMMAND...: starts a server in the work directory, its
# output in $work/NAME.out, waits until it accepts connections on PORT and
# sets started_pid.
start() {
  local name=$1 port=$2; shift 2
  (cd "$work" && exec "$@" >"$work/$name.out" 2>&1) &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 100); do
    if port_in_use "$port"; then return; fi
    kill -0 "$started_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "${0##*/}: $name did not start listening on port $port:" >&2
  cat "$work/$name.out" >&2
  exit 1
}

# status_field PID KEY: the value of KEY in /proc/PID/status (KiB for memory).
status_field() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
