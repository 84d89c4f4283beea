// The logger: one plog logger (instance 65535), one appender that formats each
// admitted record as a text line, and the writers that receive those lines.
//
// Emitting a record, from anywhere in the process:
//
//     NIVO_LOG(plog::warning) << "qCompress: Data is null";
//
// Before the logger exists (the first call of setLogSeverity or
// getLogSeverity creates it), records are dropped; so are records that other
// threads emit while that first call runs, until it has set the logger up.
// Any thread may log, or call the functions below, at any time. Once created,
// the logger, its appender and the default console writer are never
// destroyed, so plog::get<65535>() never turns null again: a record emitted
// while the process exits (by a thread still running, an atexit handler or a
// static destructor) is written or dropped, never a crash. A record the
// severity filter rejects costs one pointer test and one comparison: nothing
// is built or formatted.
//
// A child forked while other threads log may hang at its first record: it
// inherits the locks those threads held at the fork (the appender's, or
// glibc's time-zone lock inside localtime_r), and nothing in it releases them.
// A child of a multithreaded program must exec before it logs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <plog/Appenders/IAppender.h>
#include <plog/Converters/UTF8Converter.h>
#include <plog/Formatters/TxtFormatter.h>
#include <plog/Logger.h>
#include <plog/Record.h>
#include <plog/Util.h>

namespace plog {

// The process's logger. It has the interface of plog's primary template, with
// two differences. The maximum severity is an atomic int: any connection
// thread may set it while other threads test it, and it holds every int
// unchanged (a maximum above 6 admits everything, 0 or below silences the
// log). And plog::get<65535>() returns the logger only once it is published,
// after its appender is attached: a thread that finds it finds it whole.
template <>
class Logger<65535> : public IAppender {
 public:
  explicit Logger(int maxSeverity = none) : maxSeverity_(maxSeverity) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The published logger, or nullptr; what plog::get<65535>() returns.
  static Logger* getInstance() { return instance_.load(std::memory_order_acquire); }

  // Makes this logger the one that records go to. Called once, when it is set
  // up; no appender is added after.
  void publish() { instance_.store(this, std::memory_order_release); }

  Logger& addAppender(IAppender* appender) {
    appenders_.push_back(appender);
    return *this;
  }

  int getMaxSeverity() const { return maxSeverity_.load(std::memory_order_relaxed); }
  void setMaxSeverity(int severity) { maxSeverity_.store(severity, std::memory_order_relaxed); }
  bool checkSeverity(Severity severity) const {
    return static_cast<int>(severity) <= getMaxSeverity();
  }

  void write(const Record& record) override {
    if (checkSeverity(record.getSeverity())) *this += record;
  }

  // Hands the record to every appender, in order of attachment, unfiltered.
  void operator+=(const Record& record) {
    for (IAppender* appender : appenders_) appender->write(record);
  }

 private:
  static inline std::atomic<Logger*> instance_{nullptr};
  std::atomic<int> maxSeverity_;
  std::vector<IAppender*> appenders_;
};

}  // namespace plog

// Emits one record through logger 65535, named after the enclosing function.
// Use as a stream: NIVO_LOG(plog::error) << "sha1 init error";
#define NIVO_LOG(severity)                                           \
  if (::plog::Logger<65535>* nivo_log_ = ::plog::get<65535>();       \
      nivo_log_ == nullptr || !nivo_log_->checkSeverity(severity)) { \
  } else                                                             \
    (*nivo_log_) +=                                                  \
        ::plog::Record(severity, __PRETTY_FUNCTION__, __LINE__, "", nullptr, 65535).ref()

namespace veltrano {
namespace nivo {

class ConsoleWritterImpl;
class FileLogWritterImpl;

// Receives finished log lines. Implementations guard themselves with their own
// mutex; the appender calls write() while holding its mutex, so the lock order
// is always appender, then writer. A writer never calls back into the logger.
class ILogWritter {
 public:
  virtual ~ILogWritter() {}
  // text: one complete, NUL-terminated log line, normally ending in "\n".
  // The pointer is not valid after write() returns.
  virtual void write(const char* text) = 0;
};

// Sets the logger's maximum severity (any int, kept unchanged); creates the
// logger, its appender and the default console writer on first use.
void setLogSeverity(int severity);

// Returns the logger's maximum severity; creates the logger on first use
// (with the maximum 3, warning).
int getLogSeverity();

// Installs the writer that receives every line from now on; nullptr discards
// them. Does not take ownership: the writer must stay alive while installed,
// during exit too (a writer destroyed at exit must be replaced first). When
// this returns, the previous writer receives nothing more and may be
// destroyed. Called before the logger exists, it keeps the default console
// writer from ever being created (unless the writer is nullptr); called while
// another thread creates the logger, its writer is kept too.
void setLogWritter(ILogWritter* writter);

// The mutex of the appender and the writers. What it guards is short (one
// write() call), shorter than putting a thread to sleep and waking it again,
// so a thread that finds it held spins for a while before it sleeps.
class LogMutex {
 public:
  LogMutex() = default;
  ~LogMutex() { pthread_mutex_destroy(&mutex_); }
  LogMutex(const LogMutex&) = delete;
  LogMutex& operator=(const LogMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// Formats each record with Formatter::format outside any lock, then hands the
// line to the current writer under the appender's mutex.
template <class Formatter>
class LogAppender : plog::IAppender {
 public:
  explicit LogAppender(ILogWritter* writter) : writter_(writter) {}
  ~LogAppender() override {}

  LogAppender(const LogAppender&) = delete;
  LogAppender& operator=(const LogAppender&) = delete;

  void write(const plog::Record& record) override {
    const std::string line = Formatter::format(record);
    const std::string& text = plog::UTF8Converter::convert(line);
    std::lock_guard<LogMutex> lock(mutex_);
    if (writter_ != nullptr) writter_->write(text.c_str());
  }

  // Reads the writer without the mutex: only while no other thread can
  // install one.
  ILogWritter* writter() const { return writter_; }

  void setWritter(ILogWritter* writter) {
    std::lock_guard<LogMutex> lock(mutex_);
    writter_ = writter;
  }

  // Installs the writer that makeWritter() returns, unless a writer is set.
  // The choice is made under the mutex, so a writer that another thread sets
  // meanwhile is kept; makeWritter runs, under the mutex, only when needed.
  template <class MakeWritter>
  void setWritterIfNone(MakeWritter makeWritter) {
    std::lock_guard<LogMutex> lock(mutex_);
    if (writter_ == nullptr) writter_ = makeWritter();
  }

  // The logger holds appenders as plog::IAppender*.
  plog::IAppender* asAppender() { return this; }

 private:
  ILogWritter* writter_;
  LogMutex mutex_;
};

// Writes each line to standard output and flushes it.
class ConsoleLogWritter : public ILogWritter {
 public:
  ConsoleLogWritter();
  ~ConsoleLogWritter() override;
  ConsoleLogWritter(const ConsoleLogWritter&) = delete;
  ConsoleLogWritter& operator=(const ConsoleLogWritter&) = delete;

  void write(const char* text) override;

 private:
  ConsoleWritterImpl* impl;
};

// Writes each line to a file, unbuffered (a short write is continued), and
// rolls the file over once it has grown past maxSize bytes (at least 1000),
// keeping maxFiles files in all (0 or fewer: never roll). For path "app.log"
// and maxFiles 3:
//
//     app.log   -> app.1.log -> app.2.log -> (deleted)
//     (current)    (newer)      (oldest kept)
//
// The limit holds only while the files can be renamed. Failed deletions and
// renames are ignored: in a folder the process may not write (while it may
// write the file), the same file is reopened, each later line tries the roll
// again, and the file grows without bound.
//
// The file is opened, never truncated, at the first write; a writer whose file
// cannot be opened stays silent for the rest of its life. Thread-safe.
// Destroy it only after another writer (or nullptr) has been installed.
class FileLogWritter : public ILogWritter {
 public:
  FileLogWritter(const char* path, unsigned long maxSize, int maxFiles);
  ~FileLogWritter() override;
  FileLogWritter(const FileLogWritter&) = delete;
  FileLogWritter& operator=(const FileLogWritter&) = delete;

  void write(const char* text) override;

 private:
  FileLogWritterImpl* impl;
};

}  // namespace nivo
}  // namespace veltrano
