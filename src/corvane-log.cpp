#include "corvane-log.h"

#include <iostream>

namespace veltrano {
namespace nivo {

class ConsoleWritterImpl {
 public:
  void write(const char* text) {
    plog::util::MutexLock lock(mutex_);
    std::cout << text << std::flush;
  }

 private:
  plog::util::Mutex mutex_;
};

ConsoleLogWritter::ConsoleLogWritter() : impl(new ConsoleWritterImpl) {}
ConsoleLogWritter::~ConsoleLogWritter() { delete impl; }
void ConsoleLogWritter::write(const char* text) { impl->write(text); }

namespace {

using TxtAppender = LogAppender<plog::TxtFormatter>;

TxtAppender& _log_appender() {
  static TxtAppender log_appender(nullptr);
  return log_appender;
}

// Creates the logger on its first call and, once, attaches the appender and
// gives it the console writer unless a writer was installed before. The first
// call must finish before any other thread logs.
plog::Logger<65535>& _logger() {
  static plog::Logger<65535> logger(plog::warning);
  static std::atomic<bool> logger_initialized(false);
  if (logger_initialized.exchange(true, std::memory_order_acquire)) return logger;

  TxtAppender& appender = _log_appender();
  logger.addAppender(appender.asAppender());
  if (appender.writter() == nullptr) {
    static ConsoleLogWritter defaultWritter;
    appender.setWritter(&defaultWritter);
  }
  return logger;
}

}  // namespace

void setLogSeverity(int severity) { _logger().setMaxSeverity(severity); }

int getLogSeverity() { return _logger().getMaxSeverity(); }

void setLogWritter(ILogWritter* writter) { _log_appender().setWritter(writter); }

}  // namespace nivo
}  // namespace veltrano
