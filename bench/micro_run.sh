#!/usr/bin/env bash
# The microbenchmarks beside their baselines. Runs corvane_bench with every
# benchmark repeated in random order, takes each one's median, and prints for
# every target the measured figure, the target and whether it is met; then
# the figures that have no target.
#
#     bench/micro_run.sh [path/to/corvane_bench]
#
# Build first: cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
#              -DCORVANE_BUILD_BENCH=ON && cmake --build build/release
# Settings (environment): BUILD (build/release), REPETITIONS (25), MIN_TIME
# (0.1 s per repetition), CPUS (the cores to run on, for taskset; default all),
# FILTER (a regular expression: only the benchmarks it matches). Many short
# repetitions in random order spread a shared machine's bursts of load evenly
# over each figure and its baseline.
#
# "speed" is the baseline's time over ours (1.0: as fast as the baseline, more
# is faster); "cost" is our time over the baseline's (less is faster).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
bench=${1:-$build/bench/corvane_bench}
[ -x "$bench" ] || { echo "micro_run: $bench is missing; build it first" >&2; exit 1; }

command=("$bench" --benchmark_repetitions="${REPETITIONS:-25}"
  --benchmark_min_time="${MIN_TIME:-0.1}" --benchmark_enable_random_interleaving=true
  --benchmark_report_aggregates_only=true --benchmark_format=csv
  --benchmark_filter="${FILTER:-.}")
# malloc keeps freed memory instead of handing the top of the heap back to the
# system: whether it would depends on where earlier blocks happen to lie, and
# the page faults of taking it back (zlib's quarter of a MiB of state on every
# call) would outweigh the work measured on 4 KiB.
export GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432
if [ -n "${CPUS:-}" ]; then command=(taskset -c "$CPUS" "${command[@]}"); fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT
"${command[@]}" >"$results"

# One line per figure: kind | what | ours | baseline | target. kind is speed
# (at least the target), cost (at most the target) or ns (the median time of
# ours alone, at most the target). A target of "-" marks a figure shown
# without one.
figures() {
  cat <<'EOF'
ns    | dropped record (ns)                           | BM_DroppedRecordNivo        | -                              | 1
cost  | FileLogWritter vs plog's appender, 1 thread   | BM_FileRecordNivo/real_time/threads:1 | BM_FileRecordPlog/real_time/threads:1 | 1.1
cost  | FileLogWritter vs plog's appender, 4 threads  | BM_FileRecordNivo/real_time/threads:4 | BM_FileRecordPlog/real_time/threads:4 | 0.9
speed | CrcUtils::checksum vs nibble loop, 4 KiB      | BM_CrcNivo/4096             | BM_CrcNibbleLoop/4096          | 0.95
speed | CrcUtils::checksum vs nibble loop, 1 MiB      | BM_CrcNivo/1048576          | BM_CrcNibbleLoop/1048576       | 0.95
speed | Base64::encode vs EVP_EncodeBlock, 1 MiB      | BM_Base64EncodeNivo/1048576 | BM_Base64EncodeOpenssl/1048576 | 0.4
speed | Base64::decode vs EVP_DecodeBlock, 1 MiB      | BM_Base64DecodeNivo/1048576 | BM_Base64DecodeOpenssl/1048576 | 0.19
speed | CompressUtils::compress vs zlib, 4 KiB        | BM_CompressNivo/4096        | BM_CompressZlib/4096           | 0.97
speed | CompressUtils::compress vs zlib, 1 MiB        | BM_CompressNivo/1048576     | BM_CompressZlib/1048576        | 0.97
speed | CompressUtils::uncompress vs zlib, 4 KiB      | BM_UncompressNivo/4096      | BM_UncompressZlib/4096         | 0.97
speed | CompressUtils::uncompress vs zlib, 1 MiB      | BM_UncompressNivo/1048576   | BM_UncompressZlib/1048576      | 0.97
speed | CryptographicHash::SHA1 vs OpenSSL, 4 KiB     | BM_Sha1Nivo/4096            | BM_Sha1Openssl/4096            | 0.97
speed | CryptographicHash::SHA1 vs OpenSSL, 1 MiB     | BM_Sha1Nivo/1048576         | BM_Sha1Openssl/1048576         | 0.97
speed | CryptographicHash::MD5 vs OpenSSL, 4 KiB      | BM_Md5Nivo/4096             | BM_Md5Openssl/4096             | 0.97
speed | CryptographicHash::MD5 vs OpenSSL, 1 MiB      | BM_Md5Nivo/1048576          | BM_Md5Openssl/1048576          | 0.97
ns    | plog's dropped record (ns)                    | BM_DroppedRecordPlog        | -                              | -
speed | Base64::encode vs EVP_EncodeBlock, 4 KiB      | BM_Base64EncodeNivo/4096    | BM_Base64EncodeOpenssl/4096    | -
speed | Base64::decode vs EVP_DecodeBlock, 4 KiB      | BM_Base64DecodeNivo/4096    | BM_Base64DecodeOpenssl/4096    | -
speed | HexUtils::bytesToHex vs table loop, 1 MiB     | BM_HexEncodeNivo/1048576    | BM_HexEncodeTable/1048576      | -
speed | HexUtils::hexToBytes vs table loop, 1 MiB     | BM_HexDecodeNivo/1048576    | BM_HexDecodeTable/1048576      | -
cost  | console record vs plog's ConsoleAppender      | BM_ConsoleRecordNivo        | BM_ConsoleRecordPlog           | -
ns    | processRequest, Logger_Init (ns)              | BM_ProcessRequest/LoggerInit/real_time/threads:1    | - | -
ns    | processRequest, unknown method (ns)           | BM_ProcessRequest/UnknownMethod/real_time/threads:1 | - | -
ns    | processRequest, malformed request (ns)        | BM_ProcessRequest/Malformed/real_time/threads:1     | - | -
cost  | INI decode, 200,000 escaped "#" vs "a"        | BM_IniDecodeEscaped/200000  | BM_IniDecodePlain/200000       | -
cost  | INI decode, 800,000 escaped "#" vs "a"        | BM_IniDecodeEscaped/800000  | BM_IniDecodePlain/800000       | -
EOF
}

# The medians in ns: the wall-clock time of the multi-threaded benchmarks
# (named real_time), the CPU time of the others, which leaves out the time
# spent waiting for a core on a shared machine.
figures | awk '
  NR == FNR {
    gsub(/"/, "")
    split($0, field, ",")
    if (field[1] !~ /_median$/) next
    name = substr(field[1], 1, length(field[1]) - length("_median"))
    unit = field[5]
    scale = unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : 1
    median[name] = (name ~ /real_time/ ? field[3] : field[4]) * scale
    next
  }
  FNR == 1 { printf "%-46s %9s %7s\n", "figure", "measured", "target" }
  {
    split($0, column, "|")
    for (i = 1; i <= 5; ++i) gsub(/^ +| +$/, "", column[i])
    kind = column[1]; ours = column[3]; base = column[4]; target = column[5]
    if (!(ours in median) || (base != "-" && !(base in median))) next
    if (kind == "speed") value = median[base] / median[ours]
    else if (kind == "cost") value = median[ours] / median[base]
    else value = median[ours]
    verdict = ""
    if (target != "-") verdict = (kind == "speed" ? value >= target : value <= target) ? "met" : "MISSED"
    printf "%-46s %9.3f %7s  %s\n", column[2], value, target, verdict
  }' "$results" -
