#include "corvane-log.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace veltrano {
namespace nivo {

class ConsoleWritterImpl {
 public:
  void write(const char* text) {
    std::lock_guard<LogMutex> lock(mutex_);
    std::cout << text << std::flush;
  }

 private:
  LogMutex mutex_;
};

ConsoleLogWritter::ConsoleLogWritter() : impl(new ConsoleWritterImpl) {}
ConsoleLogWritter::~ConsoleLogWritter() { delete impl; }
void ConsoleLogWritter::write(const char* text) { impl->write(text); }

// The rolling log file. The descriptor is kept here rather than in a
// plog::util::File, which opens in append mode with close-on-exec and hides
// its descriptor: this file is opened with O_WRONLY | O_CREAT only, and the
// write loop below needs the descriptor itself.
class FileLogWritterImpl {
 public:
  FileLogWritterImpl(const char* path, unsigned long maxSize, int fileCount)
      // maxSize of 2^63 or more turns negative here and gets the floor too.
      : sizeLimit(std::max<std::int64_t>(static_cast<std::int64_t>(maxSize), kMinSizeLimit)),
        maxFiles(fileCount) {
    plog::util::splitFileName(path, stem, extension);
  }
  ~FileLogWritterImpl() { closeLogFile(); }
  FileLogWritterImpl(const FileLogWritterImpl&) = delete;
  FileLogWritterImpl& operator=(const FileLogWritterImpl&) = delete;

  void write(const char* text) {
    std::lock_guard<LogMutex> lock(mutex);
    if (openPending) {
      openLogFile();
      openPending = false;
    } else if (maxFiles > 0 && currentSize > sizeLimit) {
      rollLogFiles();  // a failed file (-1) is never above the limit
    }
    currentSize += writeFully(text, std::strlen(text));
  }

 private:
  static constexpr std::int64_t kMinSizeLimit = 1000;

  std::string buildFileName(int index) const {
    std::string name = stem;
    if (index > 0) name += "." + std::to_string(index);
    if (!extension.empty()) name += "." + extension;
    return name;
  }

  // Continues at the end of an existing file without truncating it; its
  // length counts toward the limit. A failed open leaves the size at -1.
  void openLogFile() {
    file = ::open(buildFileName(0).c_str(), O_WRONLY | O_CREAT, 0644);
    currentSize = file < 0 ? -1 : ::lseek(file, 0, SEEK_END);
  }

  void closeLogFile() {
    if (file >= 0) ::close(file);
    file = -1;
  }

  // Failed deletions and renames are ignored: if index 0 cannot be renamed,
  // it is reopened with its full length and the next write tries again.
  void rollLogFiles() {
    closeLogFile();
    plog::util::File::unlink(buildFileName(maxFiles - 1));
    for (int i = maxFiles - 2; i >= 0; --i) {
      plog::util::File::rename(buildFileName(i), buildFileName(i + 1));
    }
    openLogFile();
  }

  // write() may store less than asked (a full disk, a file size limit, a
  // signal arriving mid-way); carries on until the line is stored or a call
  // fails. Returns the bytes stored, which count even when the rest is lost.
  std::int64_t writeFully(const char* data, std::size_t size) {
    if (file < 0) return 0;
    std::int64_t written = 0;
    while (size > 0) {
      const ssize_t n = ::write(file, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data += n;
      size -= static_cast<std::size_t>(n);
      written += n;
    }
    return written;
  }

  LogMutex mutex;  // held for the whole of write()
  int file = -1;
  std::int64_t currentSize = 0;
  const std::int64_t sizeLimit;
  const int maxFiles;
  std::string extension;
  std::string stem;
  bool openPending = true;
};

FileLogWritter::FileLogWritter(const char* path, unsigned long maxSize, int maxFiles)
    : impl(new FileLogWritterImpl(path, maxSize, maxFiles)) {}
FileLogWritter::~FileLogWritter() { delete impl; }
void FileLogWritter::write(const char* text) { impl->write(text); }

namespace {

using TxtAppender = LogAppender<plog::TxtFormatter>;

// The logger, the appender and the console writer are created once and never
// destroyed: at exit, threads that are still logging (and atexit handlers or
// static destructors that log) would otherwise reach freed memory, and nothing
// could make them wait. They stay reachable from these pointers, so leak
// checkers do not report them.

TxtAppender& _log_appender() {
  static TxtAppender* const log_appender = new TxtAppender(nullptr);
  return *log_appender;
}

// Creates the logger on its first call and, once, attaches the appender,
// gives it the console writer unless a writer is installed, before this call
// or by another thread during it, and publishes the logger. Records emitted
// on other threads meanwhile find no logger and are dropped.
plog::Logger<65535>& _logger() {
  static plog::Logger<65535>* const logger = new plog::Logger<65535>(plog::warning);
  static std::atomic<bool> logger_initialized(false);
  // The load spares every later call a write to the flag's shared cache line.
  if (logger_initialized.load(std::memory_order_acquire) ||
      logger_initialized.exchange(true, std::memory_order_acquire)) {
    return *logger;
  }

  TxtAppender& appender = _log_appender();
  logger->addAppender(appender.asAppender());
  appender.setWritterIfNone([] {
    static ConsoleLogWritter* const defaultWritter = new ConsoleLogWritter;
    return defaultWritter;
  });
  logger->publish();
  return *logger;
}

}  // namespace

void setLogSeverity(int severity) { _logger().setMaxSeverity(severity); }

int getLogSeverity() { return _logger().getMaxSeverity(); }

void setLogWritter(ILogWritter* writter) { _log_appender().setWritter(writter); }

}  // namespace nivo
}  // namespace veltrano
