#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole suite three times: an
# optimised build, one under AddressSanitizer and UndefinedBehaviorSanitizer,
# and one under ThreadSanitizer; the optimised build also compiles the
# benchmarks. Then every fuzz target runs for a short, bounded time. Any
# failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_variant() {
  local name=$1; shift
  echo "=== $name build ==="
  cmake -S . -B "build/$name" -DCORVANE_WERROR=ON "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  ctest --test-dir "build/$name" -j "$jobs" --output-on-failure --timeout 300
}

run_variant release -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON
run_variant asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=address
run_variant tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=thread
echo "=== fuzzing ==="
./fuzz/run.sh
echo "=== all builds passed ==="
