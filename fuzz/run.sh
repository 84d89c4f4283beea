#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each one: first on its saved
# regression inputs, then fuzzing for a bounded time from its seed corpus.
# Any crash, sanitizer report or failed check fails the run.
#
#     fuzz/run.sh [target...]      (default: every fuzz_* target built)
#
# Settings (environment): FUZZ_SECONDS per target (20), FUZZ_BUILD
# (build/fuzz), FUZZ_OUT (fuzz-out: new corpus inputs and crash artifacts),
# JOBS (3). For one target, fuzz/<target>.dict is used as the dictionary when
# present, and fuzz/<target>.options holds extra libFuzzer flags.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-20}
build=${FUZZ_BUILD:-build/fuzz}
out=${FUZZ_OUT:-fuzz-out}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-3}"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for binary in "$build"/fuzz/fuzz_*; do targets+=("${binary##*/fuzz_}"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for target in "${targets[@]}"; do
  binary=$build/fuzz/fuzz_$target
  work=$out/$target
  mkdir -p "$work/corpus"
  flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
         -artifact_prefix="$work/")
  [ -f "fuzz/$target.dict" ] && flags+=(-dict="fuzz/$target.dict")
  if [ -f "fuzz/$target.options" ]; then
    read -r -a extra <"fuzz/$target.options" || true
    flags+=("${extra[@]}")
  fi

  regressions=(fuzz/regressions/"$target"/*)
  if [ -e "${regressions[0]}" ]; then
    echo "=== $target: ${#regressions[@]} regression inputs ==="
    "$binary" "${flags[@]}" "${regressions[@]}"
  fi
  echo "=== $target: fuzzing for $seconds s ==="
  "$binary" "${flags[@]}" "$work/corpus" "fuzz/corpus/$target"
done
echo "=== fuzzing passed: ${targets[*]} ==="
