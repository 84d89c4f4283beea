// CorvaneServer::processRequest on its own: no socket, text in, text out.
#include <string>

#include <benchmark/benchmark.h>

#include "server.h"

namespace {

void BM_ProcessRequest(benchmark::State& state, const std::string& text) {
  // A function-local static is constructed once, on first call, and then shared by every thread of
  // the four-thread runs; C++ makes that first construction thread-safe.
  static CorvaneServer server(0);
  for (auto _ : state) {
    std::string reply = server.processRequest(text);
    benchmark::DoNotOptimize(reply);
  }
  // Counts one item per request, so the report gives requests per second.
  state.SetItemsProcessed(state.iterations());
}

// Wall-clock time is used because CPU time summed over four threads would hide contention.
BENCHMARK_CAPTURE(BM_ProcessRequest, LoggerInit,
                  std::string(R"({"id":7,"method":"Logger_Init","params":{"level":"w"}})"
                              "\n"))
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ProcessRequest, UnknownMethod,
                  std::string(R"({"id":7,"method":"Logger_Exit","params":{}})"
                              "\n"))
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
// The same request as LoggerInit, one closing brace short.
BENCHMARK_CAPTURE(BM_ProcessRequest, Malformed,
                  std::string(R"({"id":7,"method":"Logger_Init","params":{"level":"w"})"
                              "\n"))
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
