// The logger's costs beside plog's own, in the same run: a record that the
// severity filter drops, and an admitted record through a console writer and
// through a rolling file.
#include "corvane-log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <benchmark/benchmark.h>
#include <plog/Appenders/ConsoleAppender.h>
#include <plog/Appenders/RollingFileAppender.h>
#include <plog/Formatters/TxtFormatter.h>
#include <plog/Log.h>

#include "bench_support.h"

namespace {

using veltrano::nivo::ConsoleLogWritter;
using veltrano::nivo::setLogSeverity;
using veltrano::nivo::setLogWritter;

// plog instances of the baselines, apart from the process's logger.
constexpr int kPlogDropped = 1;
constexpr int kPlogConsole = 2;
constexpr int kPlogFile = 3;

// A record below the maximum severity. ClobberMemory makes every pass read
// the logger pointer and the severity again, as a call site in real code does.
void SetUpDropped(const benchmark::State&) {
  setLogSeverity(plog::warning);
  static plog::Logger<kPlogDropped> plogLogger(plog::warning);
}

void BM_DroppedRecordNivo(benchmark::State& state) {
  for (auto _ : state) {
    NIVO_LOG(plog::debug) << "request " << 42 << " served";
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DroppedRecordNivo)->Setup(SetUpDropped);

void BM_DroppedRecordPlog(benchmark::State& state) {
  for (auto _ : state) {
    PLOG_(kPlogDropped, plog::debug) << "request " << 42 << " served";
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DroppedRecordPlog)->Setup(SetUpDropped);

// Standard output goes to /dev/null while a console benchmark runs; the
// reporter writes its results between runs, once it is back.
int savedStdout = -1;

void RedirectStdout() {
  std::cout.flush();
  std::fflush(stdout);
  savedStdout = dup(STDOUT_FILENO);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(devNull, STDOUT_FILENO);
  close(devNull);
}

void RestoreStdout() {
  std::cout.flush();
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
}

void SetUpNivoConsole(const benchmark::State&) {
  static ConsoleLogWritter writter;
  RedirectStdout();
  setLogWritter(&writter);
  setLogSeverity(plog::info);
}

void TearDownNivoConsole(const benchmark::State&) {
  setLogWritter(nullptr);
  RestoreStdout();
}

void BM_ConsoleRecordNivo(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) NIVO_LOG(plog::info) << "request " << ++n << " served";
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleRecordNivo)->Setup(SetUpNivoConsole)->Teardown(TearDownNivoConsole);

// Made after the redirection, so that plog sees no terminal and adds no colour.
struct PlogConsole {
  plog::ConsoleAppender<plog::TxtFormatter> appender;
  plog::Logger<kPlogConsole> logger{plog::info};
  PlogConsole() { logger.addAppender(&appender); }
};

void SetUpPlogConsole(const benchmark::State&) {
  RedirectStdout();
  static PlogConsole console;
}

void TearDownPlogConsole(const benchmark::State&) { RestoreStdout(); }

void BM_ConsoleRecordPlog(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) PLOG_(kPlogConsole, plog::info) << "request " << ++n << " served";
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleRecordPlog)->Setup(SetUpPlogConsole)->Teardown(TearDownPlogConsole);

// plog's rolling file appender: the baseline for FileLogWritter.
struct PlogFile {
  bench::TempDir dir;
  plog::RollingFileAppender<plog::TxtFormatter> appender{dir.file("plog.log").c_str(),
                                                         bench::kRollSize, bench::kRollFiles};
  plog::Logger<kPlogFile> logger{plog::info};
  PlogFile() { logger.addAppender(&appender); }
};

void SetUpPlogFile(const benchmark::State&) { static PlogFile file; }

void BM_FileRecordPlog(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) PLOG_(kPlogFile, plog::info) << "request " << ++n << " served";
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileRecordPlog)->Setup(SetUpPlogFile)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
