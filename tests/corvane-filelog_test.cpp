/*
 * Tests the file log writer by the files it leaves in a scratch directory. The fixture makes a
 * fresh temporary directory the working directory for each test, so relative names passed to the
 * writer land there, and `files()` lists what they produced. The tests check that the writer rolls
 * the current file into numbered siblings once it has grown past its limit, keeps only a given
 * count of them, and otherwise just appends. They also check that a failed open silences it, that
 * concurrent writers keep lines whole, and that short or interrupted writes are completed or
 * counted.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane-log.h"

using veltrano::nivo::FileLogWritter;

namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh directory of its own, which is also the working
// directory, so that file names read as they are given to the writer.
class FileLogWritterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-filelog-XXXXXX";
    // mkdtemp rewrites the X's in place, so `pattern` then holds the created directory's name; a
    // fatal failure here skips the test body.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    savedCwd_ = fs::current_path();
    fs::current_path(root_);
  }

  void TearDown() override {
    // The old directory is restored before the tree is removed, so the process never sits in a
    // deleted directory.
    fs::current_path(savedCwd_);
    fs::remove_all(root_);
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The stream iterators copy every byte unchanged; a file that does not exist reads as an empty
    // string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static void writeFile(const std::string& path, const std::string& content) {
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk before the caller reads it.
    std::ofstream(path, std::ios::binary) << content;
  }

  // The regular files below the working directory, by relative name.
  static std::set<std::string> files() {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(".")) {
      // lexically_relative drops the leading "./", so an entry reads as "logs/app" rather than
      // "./logs/app".
      if (entry.is_regular_file()) names.insert(entry.path().lexically_relative(".").string());
    }
    return names;
  }

  // A line of exactly `size` bytes, "\n" included, made of `fill`.
  static std::string line(std::size_t size, char fill) {
    // `size` must be at least 1, since the fill length is the unsigned `size - 1`.
    return std::string(size - 1, fill) + "\n";
  }

  // Whether `text` follows `pattern`, where '#' stands for one decimal digit
  // and '*' for one or more; every other character stands for itself.
  static bool matches(const std::string& text, const std::string& pattern) {
    // Example: pattern "*-##" against "2026-03" consumes "2026" for '*', then '-', '0' and '3',
    // ending with `at` at 7, the text's length. '*' is greedy and never gives digits back, so "*#"
    // can never match.
    std::size_t at = 0;
    for (char p : pattern) {
      // std::isdigit needs a value representable as unsigned char, hence the cast of possibly
      // negative chars.
      const auto digit = [&] { return at < text.size() && std::isdigit(uchar(text[at])); };
      if (p == '#' || p == '*') {
        if (!digit()) return false;
        ++at;
        while (p == '*' && digit()) ++at;
      } else if (at < text.size() && text[at] == p) {
        ++at;
      } else {
        return false;
      }
    }
    return at == text.size();
  }

 private:
  static unsigned char uchar(char c) { return static_cast<unsigned char>(c); }

  std::string root_;
  fs::path savedCwd_;
};

// The n-th line that thread t writes, without its "\n".
std::string threadLine(int t, int n) {
  return "thread " + std::to_string(t) + " line " + std::to_string(n) + " " +
         std::string(static_cast<std::size_t>(n % 50), '.');
}

}  // namespace

// The index goes before the last dot of the whole path, even one in a directory part, as
// "./logs/app" shows. Its directories are created beforehand so those opens can succeed.
TEST_F(FileLogWritterTest, NamesEveryIndexAfterTheLastDotOfThePath) {
  const struct {
    const char* path;
    std::vector<const char*> dirs;
    const char* names[3];  // index 0, 1, 2
  } cases[] = {
      {"app.log", {}, {"app.log", "app.1.log", "app.2.log"}},
      {"logs/run.2.txt", {"logs"}, {"logs/run.2.txt", "logs/run.2.1.txt", "logs/run.2.2.txt"}},
      {"app", {}, {"app", "app.1", "app.2"}},
      {"app.", {}, {"app", "app.1", "app.2"}},
      {".log", {}, {".log", ".1.log", ".2.log"}},
      {"./logs/app",
       {"logs", ".1./logs", ".2./logs"},
       {"logs/app", ".1./logs/app", ".2./logs/app"}},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each row works in a subdirectory of its own, so `files()` sees only that row's output.
    const std::string dir = "row" + std::to_string(row++);
    fs::create_directory(dir);
    fs::current_path(dir);
    for (const char* d : c.dirs) fs::create_directories(d);
    {
      // The block closes the writer before the files are read.
      FileLogWritter writer(c.path, 0, 3);
      // Each line passes the limit of 1000 bytes, so every later write rolls.
      for (char fill : {'a', 'b', 'c'}) writer.write(line(1001, fill).c_str());
    }
    // With three files, the first line written ends in index 2 and the last in index 0.
    EXPECT_EQ(files(), std::set<std::string>(std::begin(c.names), std::end(c.names)));
    EXPECT_EQ(readFile(c.names[0]), line(1001, 'c'));
    EXPECT_EQ(readFile(c.names[1]), line(1001, 'b'));
    EXPECT_EQ(readFile(c.names[2]), line(1001, 'a'));
    fs::current_path("..");
  }
}

TEST_F(FileLogWritterTest, NoPositiveFileCountNeverRolls) {
  // Both a zero and a negative count must leave rolling off.
  for (int maxFiles : {0, -1}) {
    SCOPED_TRACE(maxFiles);
    const std::string name = "grow" + std::to_string(maxFiles + 1) + ".log";
    std::string expected;
    // Five 700-byte lines make 3500 bytes, far past the limit, yet all stay in one file.
    FileLogWritter writer(name.c_str(), 0, maxFiles);
    for (char fill = 'a'; fill < 'f'; ++fill) {
      writer.write(line(700, fill).c_str());
      expected += line(700, fill);
    }
    EXPECT_EQ(readFile(name), expected);
  }
  EXPECT_EQ(files(), (std::set<std::string>{"grow1.log", "grow0.log"}));
}

TEST_F(FileLogWritterTest, OneFileStartsOverUnderItsOwnName) {
  // With a count of 1 the roll keeps no copy: the file starts over empty.
  FileLogWritter writer("app.log", 0, 1);
  writer.write(line(1001, 'a').c_str());
  writer.write(line(10, 'b').c_str());
  EXPECT_EQ(files(), std::set<std::string>{"app.log"});
  EXPECT_EQ(readFile("app.log"), line(10, 'b'));
}

// Files at indexes outside the count of 3 are neither overwritten nor removed. Lines a to c are
// pushed out and dropped rather than moved to index 3.
TEST_F(FileLogWritterTest, KeepsTheNewestFilesAndLeavesHigherIndexesAlone) {
  writeFile("app.3.log", "from an earlier run\n");
  writeFile("app.7.log", "older still\n");
  {
    FileLogWritter writer("app.log", 0, 3);
    for (char fill = 'a'; fill <= 'f'; ++fill) writer.write(line(1001, fill).c_str());
  }
  EXPECT_EQ(files(),
            (std::set<std::string>{"app.log", "app.1.log", "app.2.log", "app.3.log", "app.7.log"}));
  EXPECT_EQ(readFile("app.log"), line(1001, 'f'));
  EXPECT_EQ(readFile("app.1.log"), line(1001, 'e'));
  EXPECT_EQ(readFile("app.2.log"), line(1001, 'd'));
  EXPECT_EQ(readFile("app.3.log"), "from an earlier run\n");
  EXPECT_EQ(readFile("app.7.log"), "older still\n");
}

// In the expected limits, every maxSize up to 1000 gives 1000, and so do the two largest values;
// only 1500 keeps its own.
TEST_F(FileLogWritterTest, RollsOnlyAFileAboveTheLimitOfAtLeast1000Bytes) {
  const struct {
    unsigned long maxSize;
    std::size_t limit;
  } cases[] = {
      {0, 1000},    {1, 1000},         {999, 1000},       {1000, 1000},
      {1500, 1500}, {ULONG_MAX, 1000}, {1ul << 63, 1000},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxSize);
    const std::string name = "limit" + std::to_string(row++);
    FileLogWritter writer((name + ".log").c_str(), c.maxSize, 2);
    writer.write(std::string(c.limit, 'a').c_str());
    // The size is checked before each write, so a file exactly at the limit is kept.
    writer.write("b");  // exactly at the limit: no roll
    EXPECT_FALSE(fs::exists(name + ".1.log"));
    EXPECT_EQ(readFile(name + ".log"), std::string(c.limit, 'a') + "b");
    writer.write("c");  // one byte above it: rolls first
    EXPECT_EQ(readFile(name + ".1.log"), std::string(c.limit, 'a') + "b");
    EXPECT_EQ(readFile(name + ".log"), "c");
  }
}

TEST_F(FileLogWritterTest, LineLongerThanTheLimitIsWrittenWholeThenRolledAway) {
  // A line longer than the limit is written whole; the roll waits for the next write.
  FileLogWritter writer("app.log", 0, 2);
  writer.write("first\n");
  writer.write(line(5000, 'x').c_str());
  EXPECT_EQ(readFile("app.log"), "first\n" + line(5000, 'x'));
  writer.write("next\n");
  EXPECT_EQ(readFile("app.1.log"), "first\n" + line(5000, 'x'));
  EXPECT_EQ(readFile("app.log"), "next\n");
}

TEST_F(FileLogWritterTest, ContinuesAnExistingFileAndCountsItsLength) {
  // 995 bytes reach the limit only with the first line; 5000 are above it
  // already, and the first write still never rolls.
  for (std::size_t existing : {995, 5000}) {
    SCOPED_TRACE(existing);
    const std::string old(existing, 'o');
    writeFile("app.log", old);
    // Clears the rolled file left by the previous iteration.
    fs::remove("app.1.log");
    FileLogWritter writer("app.log", 0, 2);
    writer.write("first\n");
    EXPECT_EQ(readFile("app.log"), old + "first\n");
    EXPECT_FALSE(fs::exists("app.1.log"));
    writer.write("second\n");
    EXPECT_EQ(readFile("app.1.log"), old + "first\n");
    EXPECT_EQ(readFile("app.log"), "second\n");
  }
}

TEST_F(FileLogWritterTest, CreatesFilesWithMode0644OnlyWhenWriting) {
  // With the mask cleared, the stat below shows the writer's own mode bits unmasked.
  const mode_t savedMask = ::umask(0);
  { FileLogWritter idle("idle.log", 0, 3); }
  EXPECT_TRUE(files().empty());
  {
    FileLogWritter writer("app.log", 0, 3);
    writer.write("line\n");
  }
  ::umask(savedMask);
  struct stat info;
  ASSERT_EQ(::stat("app.log", &info), 0);
  // 07777 keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(FileLogWritterTest, WritesTextExactlyAsGiven) {
  {
    FileLogWritter writer("app.log", 0, 3);
    // The empty string adds nothing, and bytes above 0x7F pass through unchanged.
    for (const char* text : {"no newline", "", " and more", "\xC3\xA9\xFF\n", "\n"}) {
      writer.write(text);
    }
  }
  EXPECT_EQ(readFile("app.log"), "no newline and more\xC3\xA9\xFF\n\n");
}

TEST_F(FileLogWritterTest, FileThatCannotBeOpenedSilencesTheWriterForGood) {
  FileLogWritter empty("", 0, 3);
  // Even a line that would force a roll creates no file.
  empty.write(line(2000, 'a').c_str());
  empty.write("more\n");

  FileLogWritter missingDir("later/app.log", 0, 3);
  missingDir.write("lost\n");
  fs::create_directory("later");  // the open is never retried
  missingDir.write(line(2000, 'b').c_str());
  missingDir.write("lost too\n");

  EXPECT_TRUE(files().empty());
}

TEST_F(FileLogWritterTest, ReceivesTheLoggersLines) {
  FileLogWritter writer("app.log", 0, 3);
  veltrano::nivo::setLogWritter(&writer);
  veltrano::nivo::setLogSeverity(plog::verbose);
  // `__LINE__ + 1` is the line of the NIVO_LOG below, which the record must name.
  const int sourceLine = __LINE__ + 1;
  NIVO_LOG(plog::warning) << "through the logger";
  veltrano::nivo::setLogWritter(nullptr);
  // This record must not reach the file, since the pattern has to end right after the first line.
  NIVO_LOG(plog::warning) << "after the writer was removed";

  const std::string text = readFile("app.log");
  EXPECT_TRUE(matches(text,
                      "*-##-## ##:##:##.### WARN  [*] "
                      "[FileLogWritterTest_ReceivesTheLoggersLines_Test::TestBody@" +
                          std::to_string(sourceLine) + "] through the logger\n"))
      << text;
}

TEST_F(FileLogWritterTest, ThreadsSharingOneWriterLoseAndTearNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // About 2400 lines of at most 68 bytes make at most about 164 files, so none is dropped.
  constexpr int kMaxFiles = 400;  // more than enough to keep every roll
  {
    FileLogWritter writer("app.log", 0, kMaxFiles);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int n = 0; n < kLines; ++n) {
          writer.write((threadLine(t, n) + "\n").c_str());
        }
      });
    }
    // The threads join before the block destroys the writer they share.
    for (std::thread& thread : threads) thread.join();
  }

  // Oldest file first: each thread's lines must come back whole and in order.
  std::map<int, int> nextLine;
  const std::size_t fileCount = files().size();
  ASSERT_GT(fileCount, 1u);
  // Fewer files than the maximum means no rolled file was discarded.
  ASSERT_LT(fileCount, static_cast<std::size_t>(kMaxFiles));
  // Counts down from the highest index, which holds the oldest lines.
  for (std::size_t i = fileCount; i-- > 0;) {
    const std::string name = i == 0 ? "app.log" : "app." + std::to_string(i) + ".log";
    const std::string text = readFile(name);
    if (i > 0) {
      // Rolled once above the limit: at most one line beyond it.
      EXPECT_GT(text.size(), 1000u) << name;
      // 80 covers the longest line, 68 bytes.
      EXPECT_LE(text.size(), 1000u + 80u) << name;
    }
    std::istringstream lines(text);
    for (std::string entry; std::getline(lines, entry);) {
      int t = -1, n = -1;
      ASSERT_EQ(std::sscanf(entry.c_str(), "thread %d line %d", &t, &n), 2)
          << name << ": " << entry;
      ASSERT_EQ(entry, threadLine(t, n)) << name;
      // std::map::operator[] starts each thread's counter at 0.
      ASSERT_EQ(n, nextLine[t]++) << name << ": " << entry;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextLine[t], kLines) << "thread " << t;
}

TEST_F(FileLogWritterTest, CountsThePartOfALineWrittenBeforeAFailure) {
  // A file size limit of 1200 bytes cuts the first line short; the bytes
  // written count, so the next write rolls.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The soft limit cannot be raised above the hard one.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1200) GTEST_SKIP() << "file size limit";
  // Ignoring SIGXFSZ makes an oversized write return short instead of ending the process.
  void (*savedHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 1200;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  {
    FileLogWritter writer("app.log", 0, 2);
    // Only 1200 of the 1500 bytes land, still past the 1000-byte limit.
    writer.write(line(1500, 'a').c_str());
    writer.write("next\n");
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedHandler);
  EXPECT_EQ(readFile("app.1.log"), std::string(1200, 'a'));
  EXPECT_EQ(readFile("app.log"), "next\n");
}

namespace {

std::atomic<int> signalsCaught{0};
// Relaxed order suffices: only the count is read, not other data.
void countSignal(int) { signalsCaught.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

TEST_F(FileLogWritterTest, ContinuesWritesCutShortOrInterruptedBySignals) {
  // The "file" is a FIFO: a line far larger than the pipe blocks the writer,
  // and signals without SA_RESTART make each blocked write() return early,
  // with EINTR or with part of the line written.
  ASSERT_EQ(::mkfifo("pipe.log", 0644), 0);
  struct sigaction action = {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART, a blocked write() returns early when a signal arrives.
  action.sa_flags = 0;
  struct sigaction savedAction;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &savedAction), 0);
  signalsCaught = 0;

  std::string text(4 << 20, ' ');
  // The letters repeat every 53 bytes, which no power-of-two chunk size divides, so a lost or
  // repeated chunk changes the content and not only the length.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 53 % 26);
  text.back() = '\n';

  std::atomic<bool> writing{false}, done{false};
  std::string received;
  std::thread reader([&] {
    // Opening a FIFO for reading blocks until the writer opens it.
    const int fd = ::open("pipe.log", O_RDONLY);
    if (fd < 0) return;
    struct pollfd ready = {fd, POLLIN, 0};
    ::poll(&ready, 1, -1);  // data: the writer has opened and is writing
    writing = true;
    while (signalsCaught < 20 && !done) sched_yield();  // interrupted while blocked
    char chunk[8192];
    // read() returns 0 only after the writer's side is closed; EINTR is retried and other errors
    // stop the loop.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
      if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    ::close(fd);
  });
  std::thread writer([&] {
    // A count of 0 never rolls, so the FIFO is never renamed.
    FileLogWritter file("pipe.log", 0, 0);
    file.write(text.c_str());
    done = true;
  });
  while (!writing && !done) sched_yield();
  while (!done) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    ::usleep(100);
  }
  writer.join();
  reader.join();
  ::sigaction(SIGUSR1, &savedAction, nullptr);

  EXPECT_GE(signalsCaught.load(), 20);
  EXPECT_EQ(received.size(), text.size());
  // Comparing with == avoids printing 4 MiB on a mismatch.
  EXPECT_TRUE(received == text);
}
