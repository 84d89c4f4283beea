// An admitted record through FileLogWritter; compare with BM_FileRecordPlog
// (log_bench.cpp), which rolls at the same size.
#include "corvane-log.h"

#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace {

using veltrano::nivo::FileLogWritter;

// Members are built in declaration order, so the folder exists before the writer opens its file in
// it. On destruction the writer goes first, and then the folder is removed.
struct NivoFile {
  bench::TempDir dir;
  FileLogWritter writter{dir.file("nivo.log").c_str(), bench::kRollSize, bench::kRollFiles};
};

void SetUpNivoFile(const benchmark::State&) {
  // Because this is static, one writer and file serve every run. Each run's setup only installs it
  // again.
  static NivoFile file;
  veltrano::nivo::setLogWritter(&file.writter);
  veltrano::nivo::setLogSeverity(plog::info);
}

void TearDownNivoFile(const benchmark::State&) { veltrano::nivo::setLogWritter(nullptr); }

void BM_FileRecordNivo(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) NIVO_LOG(plog::info) << "request " << ++n << " served";
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileRecordNivo)
    ->Setup(SetUpNivoFile)
    ->Teardown(TearDownNivoFile)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
