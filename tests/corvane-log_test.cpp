#include "corvane-log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane-wrapper.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer waits a second at each exit while other threads still run;
// ExitWhileOtherThreadsLogEndsCleanly exits a hundred times in that state.
// The races it looks for begin with the static destructors, before the wait.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=20"; }
#endif

namespace {

using veltrano::nivo::getLogSeverity;
using veltrano::nivo::ILogWritter;
using veltrano::nivo::setLogSeverity;
using veltrano::nivo::setLogWritter;

class RecordingWritter : public ILogWritter {
 public:
  void write(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text);
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

::testing::AssertionResult endsWith(const std::string& text, const std::string& suffix) {
  if (text.size() >= suffix.size() &&
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\"" << text << "\" does not end with \"" << suffix << "\"";
}

// A record with a fixed time stamp and thread id, so that its line is known
// byte for byte.
class FixedRecord : public plog::Record {
 public:
  FixedRecord(plog::Severity severity, const char* func, size_t line, time_t seconds,
              unsigned short millis, unsigned int tid)
      : plog::Record(severity, func, line, "", nullptr, 65535), tid_(tid) {
    time_.time = seconds;
    time_.millitm = millis;
  }

  const plog::util::Time& getTime() const override { return time_; }
  unsigned int getTid() const override { return tid_; }

 private:
  plog::util::Time time_{};
  unsigned int tid_;
};

// 2026-03-05 05:08:09 UTC, which is 07:08:09 in the zone of LogLine.
constexpr time_t kMarch5th2026 = 1772687289;
const char* const kOpen = "bool veltrano::nivo::IniFileDataStorage::open(const std::string&)";

// Formats records through the appender into a recording writer, in a zone two
// hours east of UTC without daylight saving time.
class LogLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) savedTz_ = tz;
    setenv("TZ", "XYZ-2", 1);
    tzset();
  }

  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  std::string format(const plog::Record& record) {
    RecordingWritter writter;
    veltrano::nivo::LogAppender<plog::TxtFormatter> appender(&writter);
    appender.write(record);
    const std::vector<std::string> lines = writter.lines();
    return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

TEST_F(LogLine, KnownRecordGivesExactLine) {
  FixedRecord warning(plog::warning, kOpen, 57, kMarch5th2026, 4, 4242);
  warning << "x";
  EXPECT_EQ(
      format(warning),
      "2026-03-05 07:08:09.004 WARN  [4242] [veltrano::nivo::IniFileDataStorage::open@57] x\n");

  FixedRecord error(plog::error, kOpen, 57, kMarch5th2026, 4, 4242);
  error << "x";
  EXPECT_EQ(
      format(error),
      "2026-03-05 07:08:09.004 ERROR [4242] [veltrano::nivo::IniFileDataStorage::open@57] x\n");
}

TEST_F(LogLine, SeverityNameFillsFiveColumns) {
  // 0 and 7 are the values outside 1..6 that plog::Severity can hold.
  const struct {
    int severity;
    const char* column;
  } cases[] = {
      {0, "NONE  ["}, {1, "FATAL ["}, {2, "ERROR ["}, {3, "WARN  ["},
      {4, "INFO  ["}, {5, "DEBUG ["}, {6, "VERB  ["}, {7, "NONE  ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    FixedRecord record(static_cast<plog::Severity>(c.severity), kOpen, 1, kMarch5th2026, 0, 7);
    const std::string line = format(record);
    ASSERT_GE(line.size(), 24u);
    EXPECT_EQ(line.substr(24, 7), c.column);
  }
}

TEST_F(LogLine, DateAndTimeFieldsAreZeroFilledAndYearIsNot) {
  const struct {
    time_t seconds;
    unsigned short millis;
    const char* stamp;
  } cases[] = {
      {1767218400, 1, "2026-01-01 00:00:00.001 "},    // 2025-12-31 22:00:00 UTC
      {4133973599, 999, "2100-12-31 23:59:59.999 "},  // 2100-12-31 21:59:59 UTC
      {-30627468000, 50, "999-06-15 12:00:00.050 "},  // 0999-06-15 10:00:00 UTC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    FixedRecord record(plog::info, kOpen, 1, c.seconds, c.millis, 7);
    const std::string line = format(record);
    EXPECT_EQ(line.substr(0, line.find("INFO")), c.stamp);
  }
}

TEST_F(LogLine, FunctionTextIsTheNameBeforeTheParameterList) {
  const struct {
    const char* signature;
    const char* text;
  } cases[] = {
      {"static int veltrano::nivo::CryptographicHash::SHA1(const veltrano::nivo::Buffer&, "
       "veltrano::nivo::Buffer&)",
       "veltrano::nivo::CryptographicHash::SHA1"},
      {"veltrano::nivo::IniFileDataStorage::IniFileDataStorage(const std::string&)",
       "veltrano::nivo::IniFileDataStorage::IniFileDataStorage"},
      {"int main()", "main"},
      {"no parameter list", "no parameter list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    FixedRecord record(plog::info, c.signature, 12, kMarch5th2026, 0, 7);
    EXPECT_TRUE(endsWith(format(record), std::string("[") + c.text + "@12] \n"));
  }
}

TEST_F(LogLine, MessageIsWrittenUnescapedUpToItsFirstNul) {
  FixedRecord record(plog::warning, kOpen, 3, kMarch5th2026, 0, 7);
  record << "a\tb\nc" << std::ends << "hidden";
  EXPECT_TRUE(endsWith(format(record), "@3] a\tb\nc\n"));
}

// Tests of the process's logger: each installs a recording writer and admits
// everything, and leaves the log silent.
class CorvaneLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogWritter(&writter_);
    setLogSeverity(plog::verbose);
  }
  void TearDown() override { setLogWritter(nullptr); }

  RecordingWritter writter_;
};

}  // namespace

namespace corvane_log_test {

// Returns the line of its NIVO_LOG.
int emitWarning(const char* message) {
  NIVO_LOG(plog::warning) << message;
  return __LINE__ - 1;
}

}  // namespace corvane_log_test

namespace {

TEST_F(CorvaneLog, EmittedLineNamesFunctionThreadAndSourceLine) {
  const int line = corvane_log_test::emitWarning("hello");
  const std::vector<std::string> lines = writter_.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string rest = " WARN  [" + std::to_string(syscall(SYS_gettid)) +
                           "] [corvane_log_test::emitWarning@" + std::to_string(line) + "] hello\n";
  const ::testing::Matcher<const std::string&> timeStamp =
      ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}");
  EXPECT_TRUE(timeStamp.Matches(lines[0].substr(0, 23))) << lines[0];
  EXPECT_EQ(lines[0].substr(23), rest);
}

TEST_F(CorvaneLog, SeverityFilterAdmitsUpToTheMaximum) {
  const struct {
    int maximum;
    plog::Severity severity;
    bool admitted;
  } cases[] = {
      {3, plog::error, true},   {3, plog::warning, true},  {3, plog::info, false},
      {0, plog::fatal, false},  {1, plog::fatal, true},    {-5, plog::fatal, false},
      {6, plog::verbose, true}, {5, plog::verbose, false}, {100, plog::verbose, true},
      {0, plog::none, true},    {-1, plog::none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "maximum " << c.maximum << ", severity " << c.severity);
    setLogSeverity(c.maximum);
    EXPECT_EQ(getLogSeverity(), c.maximum);
    const size_t before = writter_.lines().size();
    NIVO_LOG(c.severity) << "m";
    EXPECT_EQ(writter_.lines().size() - before, c.admitted ? 1u : 0u);
  }
}

TEST_F(CorvaneLog, FilteredRecordIsNeverBuilt) {
  setLogSeverity(plog::warning);
  int evaluated = 0;
  NIVO_LOG(plog::info) << ++evaluated;
  EXPECT_EQ(evaluated, 0);
  NIVO_LOG(plog::warning) << ++evaluated;
  EXPECT_EQ(evaluated, 1);
}

TEST_F(CorvaneLog, ReplacedWritterReceivesNothingMore) {
  NIVO_LOG(plog::error) << "first";
  RecordingWritter second;
  setLogWritter(&second);
  NIVO_LOG(plog::error) << "second";
  setLogWritter(nullptr);
  NIVO_LOG(plog::error) << "discarded";
  setLogWritter(&writter_);
  NIVO_LOG(plog::error) << "third";

  const std::vector<std::string> first = writter_.lines();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(endsWith(first[0], "] first\n"));
  EXPECT_TRUE(endsWith(first[1], "] third\n"));
  ASSERT_EQ(second.lines().size(), 1u);
  EXPECT_TRUE(endsWith(second.lines()[0], "] second\n"));
}

// Takes no lock of its own: the appender hands it one line at a time.
class UnguardedWritter : public ILogWritter {
 public:
  void write(const char* text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

TEST_F(CorvaneLog, ConcurrentEmittersGetWholeLinesOneAtATimeWhileSeverityChanges) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  UnguardedWritter writter;
  setLogWritter(&writter);
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) NIVO_LOG(plog::warning) << "thread " << t << " line " << i;
    });
  }
  for (int i = 0; i < kLines; ++i) setLogSeverity(i % 2 == 0 ? plog::warning : plog::verbose);
  for (std::thread& emitter : emitters) emitter.join();
  setLogWritter(&writter_);

  ASSERT_EQ(writter.lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : writter.lines) {
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    ASSERT_NE(line.find(" WARN  ["), std::string::npos) << line;
  }
}

TEST(CorvaneWrapper, LevelNameSetsSeverityByItsFirstCharacter) {
  const struct {
    const char* level;
    int severity;
  } cases[] = {
      {"f", 1},   {"fatal", 1},   {"e", 2},     {"error", 2}, {"w", 3},    {"warning", 3},
      {"wat", 3}, {"i", 4},       {"info", 4},  {"ix", 4},    {"d", 5},    {"debug", 5},
      {"v", 6},   {"verbose", 6}, {"t", 6},     {"trace", 6}, {"INFO", 0}, {"Debug", 0},
      {"W", 0},   {"n", 0},       {"none", 0},  {"o", 0},     {"off", 0},  {"x", 0},
      {" i", 0},  {"", 0},        {nullptr, 0},
  };
  RecordingWritter quiet;
  setLogWritter(&quiet);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level == nullptr ? "nullptr" : c.level);
    setLogSeverity(42);
    Logger_Init(c.level);
    EXPECT_EQ(getLogSeverity(), c.severity);
  }
  setLogWritter(nullptr);
}

// The logger is created once per process, so each scenario of its first use
// runs in a fresh child process. The child's standard output goes to its
// standard error, which the death test captures; the scenario's result is the
// child's exit code, reached through std::exit so that the logger's statics
// are destroyed as at any process exit.
class CorvaneLogDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void runInFreshProcess(int (*scenario)()) {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  std::exit(scenario());
}

const char* const kLinePattern =
    "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";

TEST_F(CorvaneLogDeathTest, WritterInstalledFirstGetsEveryLineAndStdoutNothing) {
  EXPECT_EXIT(runInFreshProcess([] {
                RecordingWritter writter;
                setLogWritter(&writter);
                Logger_Init("v");
                NIVO_LOG(plog::fatal) << "one";
                NIVO_LOG(plog::verbose) << "two";
                setLogWritter(nullptr);
                const std::vector<std::string> lines = writter.lines();
                const bool ok = lines.size() == 2 &&
                                lines[0].find("] one\n") != std::string::npos &&
                                lines[1].find("] two\n") != std::string::npos;
                return ok ? 0 : 1;
              }),
              ::testing::ExitedWithCode(0), ::testing::Eq(""));
}

TEST_F(CorvaneLogDeathTest, NullWritterFirstStillPrintsToStdout) {
  EXPECT_EXIT(runInFreshProcess([] {
                setLogWritter(nullptr);
                Logger_Init("w");
                NIVO_LOG(plog::warning) << "to stdout";
                return 0;
              }),
              ::testing::ExitedWithCode(0),
              ::testing::MatchesRegex(std::string(kLinePattern) +
                                      "WARN  \\[[0-9]+\\] \\[[^]]*@[0-9]+\\] to stdout\n$"));
}

TEST_F(CorvaneLogDeathTest, NullWritterAfterLoggerInitPrintsNothing) {
  EXPECT_EXIT(runInFreshProcess([] {
                Logger_Init("v");
                setLogWritter(nullptr);
                NIVO_LOG(plog::fatal) << "lost";
                return 0;
              }),
              ::testing::ExitedWithCode(0), ::testing::Eq(""));
}

TEST_F(CorvaneLogDeathTest, FirstGetLogSeverityCreatesTheLoggerAtWarning) {
  EXPECT_EXIT(runInFreshProcess([] {
                if (plog::get<65535>() != nullptr) return 1;
                if (getLogSeverity() != plog::warning) return 2;
                if (plog::get<65535>() == nullptr) return 3;
                NIVO_LOG(plog::info) << "filtered";
                NIVO_LOG(plog::warning) << "shown";
                return 0;
              }),
              ::testing::ExitedWithCode(0),
              ::testing::MatchesRegex(std::string(kLinePattern) + "WARN  [^\n]* shown\n$"));
}

TEST_F(CorvaneLogDeathTest, RecordBeforeTheLoggerExistsIsDropped) {
  EXPECT_EXIT(runInFreshProcess([] {
                NIVO_LOG(plog::fatal) << "early";
                Logger_Init("debug");
                NIVO_LOG(plog::info) << "late";
                return 0;
              }),
              ::testing::ExitedWithCode(0),
              ::testing::MatchesRegex(std::string(kLinePattern) + "INFO  [^\n]* late\n$"));
}

// Three threads log while this thread makes the first Logger_Init call: each
// record is dropped (no logger yet) or written whole, and ThreadSanitizer
// finds no access of the set-up unordered with theirs.
TEST_F(CorvaneLogDeathTest, RecordsDuringTheFirstCallAreDroppedOrWritten) {
  EXPECT_EXIT(runInFreshProcess([] {
                RecordingWritter writter;
                setLogWritter(&writter);
                std::atomic<int> running(0);
                std::atomic<bool> stop(false);
                std::vector<std::thread> threads;
                for (int t = 0; t < 3; ++t) {
                  threads.emplace_back([&running, &stop] {
                    running.fetch_add(1);
                    while (!stop.load()) NIVO_LOG(plog::info) << "from a thread";
                  });
                }
                while (running.load() < 3) std::this_thread::yield();
                Logger_Init("info");
                NIVO_LOG(plog::info) << "after the first call";
                stop.store(true);
                for (std::thread& thread : threads) thread.join();
                setLogWritter(nullptr);
                bool after = false;
                for (const std::string& line : writter.lines()) {
                  if (endsWith(line, "] after the first call\n")) {
                    after = true;
                  } else if (!endsWith(line, "] from a thread\n")) {
                    return 1;
                  }
                }
                return after ? 0 : 2;
              }),
              ::testing::ExitedWithCode(0), ::testing::Eq(""));
}

// Registered before the logger exists, so it runs after every static of the
// logger's time would have been destroyed.
void emitDuringExit() { NIVO_LOG(plog::fatal) << "during exit"; }

TEST_F(CorvaneLogDeathTest, RecordDuringExitIsWrittenOrDropped) {
  EXPECT_EXIT(runInFreshProcess([] {
                std::atexit(emitDuringExit);
                Logger_Init("v");
                NIVO_LOG(plog::error) << "before exit";
                return 0;
              }),
              ::testing::ExitedWithCode(0),
              ::testing::MatchesRegex(std::string(kLinePattern) + "ERROR [^\n]* before exit\n(" +
                                      (kLinePattern + 1) + "FATAL [^\n]* during exit\n)?$"));
}

// Starts three threads that log until the process ends, to standard output,
// and returns once each has written a line.
void startEndlessLoggers() {
  static std::atomic<int> started(0);
  for (int t = 0; t < 3; ++t) {
    std::thread([t] {
      NIVO_LOG(plog::info) << "thread " << t << " started";
      started.fetch_add(1);
      for (long i = 0;; ++i) NIVO_LOG(plog::info) << "thread " << t << " line " << i;
    }).detach();
  }
  while (started.load() < 3) std::this_thread::yield();
}

// Waits for `child` to end; one still running after `seconds` is killed.
// Returns its wait status.
int waitOrKill(pid_t child, int seconds) {
  int status = 0;
  for (int waited = 0; waitpid(child, &status, WNOHANG) == 0; ++waited) {
    if (waited == seconds * 10000) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    usleep(100);
  }
  return status;
}

// Runs `scenario` in a forked child, with its standard output discarded, and
// returns the child's wait status: its exit code is what `scenario` returns
// (or passes to std::exit). A child still running after a minute is killed.
int runInChild(const std::function<int()>& scenario) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(3);
    _exit(scenario());
  }
  return waitOrKill(child, 60);
}

bool exitedWithZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Each run forks a child, which is single-threaded until it starts the
// loggers, and then exits while they write. A sanitizer report makes the
// child fail and appears on standard error.
TEST_F(CorvaneLogDeathTest, ExitWhileOtherThreadsLogEndsCleanly) {
  EXPECT_EXIT(runInFreshProcess([] {
                constexpr int kRuns = 100;
                for (int run = 0; run < kRuns; ++run) {
                  const int status = runInChild([]() -> int {
                    Logger_Init("info");
                    startEndlessLoggers();
                    std::exit(0);
                  });
                  if (!exitedWithZero(status)) {
                    std::fprintf(stderr, "run %d: wait status %#x\n", run, status);
                    return 1;
                  }
                }
                return 0;
              }),
              ::testing::ExitedWithCode(0), ::testing::Eq(""));
}

// Installs a writer on one thread while this thread makes the first
// Logger_Init call, the installer starting `delay` spins after it, and
// returns 0 when the writer receives a line logged afterwards.
int installWritterDuringFirstUse(long delay) {
  RecordingWritter writter;
  std::atomic<int> ready(0);
  auto startTogether = [&ready] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
  };
  std::thread installer([&] {
    startTogether();
    for (volatile long spin = 0; spin < delay; spin = spin + 1) {
    }
    setLogWritter(&writter);
  });
  startTogether();
  Logger_Init("info");
  installer.join();
  NIVO_LOG(plog::info) << "kept";
  const std::vector<std::string> lines = writter.lines();
  return lines.size() == 1 && endsWith(lines[0], "] kept\n") ? 0 : 1;
}

// Only an install that lands inside a short stretch of the first call was
// ever lost, so the race runs many times, each in a child of its own (a fresh
// logger), with the installer's delay swept from none to 2^20 spins: the
// stretch lies a few hundred spins into the first call in an optimised build
// and several hundred thousand under AddressSanitizer. ThreadSanitizer reports
// an unguarded writer in most runs by itself, and forks slowly.
#if defined(__SANITIZE_THREAD__)
constexpr int kFirstUseRaces = 100;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kFirstUseRaces = 500;
#else
constexpr int kFirstUseRaces = 2000;
#endif

TEST_F(CorvaneLogDeathTest, WritterInstalledDuringFirstUseIsKept) {
  EXPECT_EXIT(runInFreshProcess([] {
                int lost = 0;
                for (int run = 0; run < kFirstUseRaces; ++run) {
                  const int shift = run % 21;
                  const long delay = shift == 0 ? 0 : 1L << shift;
                  if (!exitedWithZero(
                          runInChild([delay] { return installWritterDuringFirstUse(delay); }))) {
                    ++lost;
                  }
                }
                if (lost > 0) {
                  std::fprintf(stderr, "writer lost in %d of %d runs\n", lost, kFirstUseRaces);
                }
                return lost == 0 ? 0 : 1;
              }),
              ::testing::ExitedWithCode(0), ::testing::Eq(""));
}

}  // namespace
