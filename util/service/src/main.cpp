// The service's process entry: configuration, command line, one request
// server, and a clean stop on SIGINT or SIGTERM with the signal's number as
// the exit code.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "config.h"
#include "corvane-wrapper.h"
#include "server.h"
#include "write_line.h"

namespace {

// Written by signalHandler on whatever thread it interrupts, read by main.
std::atomic<bool> isRunning{false};
std::atomic<int> exitCode{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only store lock-free atomics");

void signalHandler(int signal) {
  exitCode.store(signal);
  isRunning.store(false);
}

// While the server runs, the stop signals are blocked on every thread (its
// threads inherit the mask from the main thread) and the main thread takes
// them itself, waiting at most a second at a time. A signal that comes
// meanwhile stays pending until then, so none is lost, and no thread is ever
// interrupted by one. (Delivered asynchronously, ThreadSanitizer could hold a
// signal back for good when it arrived just as the wait began.)
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
  }

  void block() const { pthread_sigmask(SIG_BLOCK, &signals_, nullptr); }

  // Signals still pending (a second one during shutdown) reach the handler.
  void unblock() const { pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr); }

  // Waits up to a second for a stop signal and hands it to the handler.
  void waitOneSecond() const {
    const timespec oneSecond{1, 0};
    const int signal = sigtimedwait(&signals_, nullptr, &oneSecond);
    if (signal > 0) signalHandler(signal);
  }

 private:
  sigset_t signals_;
};

void printUsage(const char* program) {
  writeLine(std::cout, std::string("Usage: ") + program + " [options]");
  writeLine(std::cout, "Options:");
  writeLine(std::cout, "  --port <number>      Server port (default: 29421)");
  writeLine(std::cout, "  --log-level <level>  Log level (default: info)");
  writeLine(std::cout, "  --config <path>      Path to config file");
  writeLine(std::cout, "  --help               Show this help message");
}

void rejectPort(const std::string& port) {
  writeLine(std::cerr, "Invalid port: " + port + " (expected a number from 0 to 65535)");
}

ServerConfig loadConfiguration() {
  const std::string path = ServerConfig::findConfigFile();
  if (path.empty()) {
    writeLine(std::cout, "Configuration file not found. Using default values.");
    return ServerConfig();
  }
  writeLine(std::cout, "Loading configuration from: " + path);
  return ServerConfig::loadFromFile(path);
}

// Applies the command line to `config`, left to right. Returns the exit code
// when start-up ends here: 0 after "--help", 1 for a port that is no number.
std::optional<int> applyOptions(int argc, char** argv, ServerConfig& config) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help") {
      printUsage(argv[0]);
      return 0;
    }
    const bool hasValue = i + 1 < argc;
    if (!hasValue) continue;
    if (option == "--port") {
      try {
        config.port = std::stoi(argv[++i]);
      } catch (const std::logic_error&) {  // no digits, or beyond the int range
        rejectPort(argv[i]);
        return 1;
      }
    } else if (option == "--log-level") {
      config.logLevel = argv[++i];
    } else if (option == "--config") {
      config = ServerConfig::loadFromFile(argv[++i]);
    }
  }
  return std::nullopt;
}

// Serves until a stop signal comes or the server stops; returns the exit code.
int serve(int port) {
  try {
    {
      CorvaneServer server(port);
      const StopSignals stopSignals;
      stopSignals.block();
      if (!server.start()) {
        writeLine(std::cerr, "Failed to start server");
        return 1;
      }
      writeLine(std::cout, "Server is running. Press Ctrl+C to stop.");
      while (isRunning.load() && server.isRunning()) stopSignals.waitOneSecond();
      stopSignals.unblock();
      if (!isRunning.load()) {
        writeLine(std::cout, "Shutting down server...");
        server.stop();
      }
    }
    return exitCode.load();
  } catch (const std::exception& e) {
    writeLine(std::cerr, std::string("Exception: ") + e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more (the temporaries of a long request) get
  // mappings of their own, handed back to the system when freed. Left to
  // itself, glibc raises this threshold when the first such block is freed;
  // later ones then come from the per-thread arenas, which keep them, so
  // every idle connection (and every connection that has gone) would hold on
  // to the memory of its longest request.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A daemon outlives whatever reads its output. Written to a pipe whose
  // reader has gone, or to a file past its size limit (ulimit -f), a line
  // would otherwise end the process by SIGPIPE or SIGXFSZ; ignored, the write
  // fails and that line is lost.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Set before the handlers exist, so that a signal during start-up is kept.
  isRunning.store(true);
  std::signal(SIGINT, signalHandler);
  std::signal(SIGTERM, signalHandler);

  ServerConfig config = loadConfiguration();
  if (const std::optional<int> code = applyOptions(argc, argv, config)) return *code;
  if (config.port < 0 || config.port > 65535) {
    rejectPort(std::to_string(config.port));
    return 1;
  }

  Logger_Init(config.logLevel.c_str());
  writeLine(std::cout, "Starting Corvane Service on port " + std::to_string(config.port) +
                           " with log level " + config.logLevel);
  return serve(config.port);
}
