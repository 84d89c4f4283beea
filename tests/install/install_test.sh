#!/usr/bin/env bash
# Uses a build as someone outside the project would: installs it into a
# temporary prefix and checks that the headers keep to a folder of their own,
# builds the program in consumer/ (with a shared library of its own, which
# links nivo too) against the installed nivo package in a directory of its own
# and runs it, then starts the installed corvane-service, gets one reply from
# it and stops it with SIGTERM.
# Everything it makes lives in one temporary directory, removed at the end.
#
# usage: install_test.sh CMAKE BUILD_DIR CONFIG GENERATOR CXX_COMPILER
set -euo pipefail

cmake=$1 build=$2 config=$3 generator=$4 cxx=$5
consumer_source=$(cd "$(dirname "$0")/consumer" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/install_test.XXXXXX")
prefix=$work/prefix
service_pid=

cleanup() {
  if [ -n "$service_pid" ]; then
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# fail MESSAGE [FILE...]: reports MESSAGE and the files' contents, then stops.
fail() {
  echo "install_test: $1" >&2
  shift
  local file
  for file in "$@"; do
    if [ -f "$file" ]; then
      echo "--- ${file##*/}" >&2
      cat "$file" >&2
    fi
  done
  exit 1
}

# run LOG COMMAND...: runs COMMAND with its output in LOG.
run() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || fail "failed: $*" "$log"
}

# 1. Install.
run "$work/install.log" "$cmake" --install "$build" --config "$config" --prefix "$prefix"

# The headers go to include/nivo/, never straight into include/, where a name
# such as ini.h would shadow another package's header for every program.
installed_includes=$(cd "$prefix/include" && ls -A) || fail "no include/ in $prefix"
[ "$installed_includes" = nivo ] ||
  fail "include/ holds more than nivo/: ${installed_includes//$'\n'/ }"

# 2. Configure the consumer against the prefix; it must find the package there.
run "$work/configure.log" "$cmake" -S "$consumer_source" -B "$work/consumer" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$config" -DCMAKE_PREFIX_PATH="$prefix"
nivo_dir=$(sed -n 's/^nivo_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")
[[ $nivo_dir == "$prefix"/* ]] || fail "nivo found in '$nivo_dir', not under $prefix"

# 3. Build it: its shared library links the static nivo library.
run "$work/build.log" "$cmake" --build "$work/consumer"

# 4. Run it: the checksum, then one log line.
run "$work/consumer.out" "$work/consumer/nivo_consumer"
log_line='^[0-9]+-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} INFO  \[[0-9]+\] \[main@[0-9]+\] consumer runs$'
mapfile -t lines <"$work/consumer.out"
if [ "${#lines[@]}" -ne 2 ] || [ "${lines[0]}" != "checksum 0x906E" ] ||
   ! [[ ${lines[1]} =~ $log_line ]]; then
  fail "the consumer printed something else" "$work/consumer.out"
fi

# 5. The installed service. It starts in a directory of its own, so that it
# finds no config.json. Its port lies below the range from which the system
# hands out ports for port 0, where the other tests take theirs, so that none
# of them can lose its port to this test. Another program may hold the port:
# then the service cannot bind it and exits, and another port is tried.
mkdir -p "$work/run/a/b"
read -r lowest_ephemeral _ </proc/sys/net/ipv4/ip_local_port_range
((lowest_ephemeral > 2048)) || fail "no room below the ephemeral ports ($lowest_ephemeral)"

# start_service PORT: 0 once the service runs on PORT, 1 when it could not
# bind PORT.
start_service() {
  (cd "$work/run/a/b" && exec "$prefix/bin/corvane-service" --port "$1") \
    >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!
  local tries
  for ((tries = 0; tries < 600; tries++)); do
    if grep -qF "Server is running." "$work/service.out"; then return 0; fi
    if ! kill -0 "$service_pid" 2>/dev/null; then
      local status=0
      wait "$service_pid" || status=$?
      service_pid=
      if [ "$status" -eq 1 ] && grep -qxF "Bind failed" "$work/service.err"; then return 1; fi
      fail "the service stopped with exit code $status" "$work/service.out" "$work/service.err"
    fi
    sleep 0.05
  done
  fail "the service did not start within 30 s" "$work/service.out" "$work/service.err"
}

# ask REQUEST: sends one request line on descriptor 3 and reads the reply line.
ask() {
  printf '%s\n' "$1" >&3
  IFS= read -r -t 30 reply <&3
}

for ((attempt = 0; ; attempt++)); do
  ((attempt < 20)) || fail "found no free port for the service"
  port=$((1024 + RANDOM % (lowest_ephemeral - 1024)))
  if start_service "$port"; then break; fi
done
ask '{"id":1,"method":"Logger_Init","params":{"level":"info"}}' 3<>"/dev/tcp/127.0.0.1/$port" ||
  fail "no reply from the service on port $port" "$work/service.out" "$work/service.err"
[ "$reply" = '{"id":1,"result":"success"}' ] || fail "the service replied: $reply"

kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=
[ "$status" -eq 15 ] ||
  fail "the service stopped with exit code $status" "$work/service.out" "$work/service.err"
