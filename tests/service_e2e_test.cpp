// The built corvane-service, started as a user would: in a working directory
// of its own, with its standard output and error read through pipes, talked
// to over TCP on 127.0.0.1 and stopped with a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tcp_test_client.h"

namespace fs = std::filesystem;
using corvane_test::freePort;
using corvane_test::kDeadline;
using corvane_test::TcpClient;

namespace {

const std::string kServicePath = CORVANE_SERVICE_PATH;
const std::string kNoConfig = "Configuration file not found. Using default values.\n";
const std::string kRunning = "Server is running. Press Ctrl+C to stop.\n";
const std::string kShuttingDown = "Shutting down server...\n";
const std::string kRequest = "{\"id\":7,\"method\":\"Logger_Init\",\"params\":{\"level\":\"w\"}}\n";
const std::string kReply = "{\"id\":7,\"result\":\"success\"}\n";

// What the child changes before exec: with asNobody, it runs as the user
// nobody, with at most maxTasks processes and threads for that user; with an
// outputFile, its standard output goes there, and no file it writes may grow
// past maxFileSize bytes.
struct ChildSetup {
  bool asNobody = false;
  rlim_t maxTasks = RLIM_INFINITY;
  std::string outputFile;
  rlim_t maxFileSize = RLIM_INFINITY;
};

// One run of the service, its output gathered as it comes.
class Service {
 public:
  Service(const fs::path& workDir, const std::vector<std::string>& args,
          ChildSetup setup = ChildSetup()) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> argvText = {kServicePath};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string dir = workDir.string();

    const char* outputFile = setup.outputFile.empty() ? nullptr : setup.outputFile.c_str();

    pid_ = fork();
    if (pid_ == 0) {
      const int output =
          outputFile != nullptr ? open(outputFile, O_WRONLY | O_CREAT | O_TRUNC, 0644) : outPipe[1];
      const rlimit fileSize{setup.maxFileSize, setup.maxFileSize};
      if (chdir(dir.c_str()) != 0 || output < 0 || dup2(output, 1) < 0 ||
          dup2(errPipe[1], 2) < 0 || setrlimit(RLIMIT_FSIZE, &fileSize) != 0) {
        _exit(126);
      }
      const rlimit tasks{setup.maxTasks, setup.maxTasks};
      if (setup.asNobody &&
          (setrlimit(RLIMIT_NPROC, &tasks) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(126);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }

  ~Service() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }

  // Reads until standard output holds `text`; false when the output ends
  // first (or the deadline passes).
  bool waitForOutput(const std::string& text) {
    return waitFor([&] { return out.find(text) != std::string::npos; });
  }

  bool waitForError(const std::string& text) {
    return waitFor([&] { return err.find(text) != std::string::npos; });
  }

  // Reads what is there now, without waiting.
  void drain() {
    while (readOnce(std::chrono::milliseconds(0))) {
    }
  }

  void signal(int number) {
    if (pid_ > 0) kill(pid_, number);
  }

  // Stops reading standard output: the service's next line there goes to a
  // pipe without a reader.
  void closeOutput() {
    close(out_);
    out_ = -1;
    outOpen_ = false;
  }

  // Reads both outputs to their end and returns the exit code; a death by a
  // signal gives 1000 plus its number.
  int wait() {
    waitFor([] { return false; });
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  std::string out;
  std::string err;

 private:
  template <class Done>
  bool waitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readOnce(left)) return false;
    }
    return true;
  }

  // Waits up to `wait` for either output and reads what came; false once
  // both have ended, or when nothing came in time.
  bool readOnce(std::chrono::milliseconds wait) {
    pollfd fds[] = {{outOpen_ ? out_ : -1, POLLIN, 0}, {errOpen_ ? err_ : -1, POLLIN, 0}};
    if (!outOpen_ && !errOpen_) return false;
    if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return false;
    readFrom(fds[0], out, outOpen_);
    readFrom(fds[1], err, errOpen_);
    return true;
  }

  static void readFrom(const pollfd& entry, std::string& text, bool& open) {
    if (entry.revents == 0) return;
    char chunk[4096];
    const ssize_t n = read(entry.fd, chunk, sizeof chunk);
    if (n <= 0) {
      open = false;
    } else {
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool outOpen_ = true;
  bool errOpen_ = true;
  bool exited_ = false;
};

std::string startLines(int port, const std::string& level = "info") {
  return "Starting Corvane Service on port " + std::to_string(port) + " with log level " + level +
         "\nServer started on port " + std::to_string(port) + "\n" + kRunning;
}

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/service_e2e_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // Nested, so that no config.json above the temporary directory is found.
    fs::create_directories(dir / "a" / "b");
    workDir = dir / "a" / "b";
    port = freePort();
  }

  void TearDown() override { fs::remove_all(dir); }

  void writeConfig(const fs::path& path, const std::string& text) {
    std::ofstream(workDir / path) << text;
  }

  fs::path dir;
  fs::path workDir;
  int port = 0;
};

TEST_F(ServiceTest, StartsAnswersAndStopsOnSigterm) {
  Service service(workDir, {"--port", std::to_string(port)});
  ASSERT_TRUE(service.waitForOutput(kRunning)) << service.err;
  EXPECT_EQ(service.out, kNoConfig + startLines(port));

  TcpClient client(port);
  ASSERT_TRUE(client.send(kRequest));
  EXPECT_EQ(client.readLine(), kReply);
  ASSERT_TRUE(client.send("{\"id\":8,\"method\":\"Nope\"}\n"));
  EXPECT_EQ(client.readLine(), "{\"error\":\"Unknown method\"}\n");

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 15);
  EXPECT_EQ(service.out, kNoConfig + startLines(port) + kShuttingDown);
  EXPECT_EQ(service.err, "");
}

TEST_F(ServiceTest, StopSignalGivesItsNumberAsExitCode) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const int freshPort = freePort();
    Service service(workDir, {"--port", std::to_string(freshPort)});
    ASSERT_TRUE(service.waitForOutput(kRunning)) << service.err;
    service.signal(signal);
    EXPECT_EQ(service.wait(), signal);
    EXPECT_EQ(service.out, kNoConfig + startLines(freshPort) + kShuttingDown);
    EXPECT_EQ(service.err, "");
  }
}

TEST_F(ServiceTest, AnswersRequestSentInPieces) {
  Service service(workDir, {"--port", std::to_string(port)});
  ASSERT_TRUE(service.waitForOutput(kRunning)) << service.err;
  TcpClient client(port);
  for (std::size_t at = 0; at + 10 < kRequest.size(); at += 10) {
    ASSERT_TRUE(client.send(kRequest.substr(at, 10)));
    EXPECT_FALSE(client.anythingWithin(std::chrono::milliseconds(20)));
  }
  ASSERT_TRUE(client.send(kRequest.substr(kRequest.size() / 10 * 10)));
  EXPECT_EQ(client.readLine(), kReply);
}

TEST_F(ServiceTest, HelpPrintsUsageAfterConfigurationLine) {
  Service service(workDir, {"--log-level", "debug", "--help", "--port", "abc"});
  EXPECT_EQ(service.wait(), 0);
  EXPECT_EQ(service.out, kNoConfig + "Usage: " + kServicePath +
                             " [options]\n"
                             "Options:\n"
                             "  --port <number>      Server port (default: 29421)\n"
                             "  --log-level <level>  Log level (default: info)\n"
                             "  --config <path>      Path to config file\n"
                             "  --help               Show this help message\n");
  EXPECT_EQ(service.err, "");
}

TEST_F(ServiceTest, PortInUseFailsToStart) {
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);

  Service service(workDir, {"--port", std::to_string(port)});
  EXPECT_EQ(service.wait(), 1);
  EXPECT_EQ(service.err, "Bind failed\nFailed to start server\n");
  EXPECT_EQ(service.out.find(kRunning), std::string::npos) << service.out;
  close(taken);
}

// A service stopped while connections are open, or after it closed one
// itself, leaves its side of each connection waiting for a minute (TIME_WAIT,
// or FIN_WAIT2 while the client holds on); a restart on the same port must
// not have to wait for them.
TEST_F(ServiceTest, RestartsAtOnceOnItsPort) {
  const std::string tooLong(1 << 20, 'x');
  const struct {
    const char* shape;
    bool closedByService;  // the service closed the connection before the stop
  } cases[] = {
      {"a client connected through the stop", false},
      {"a connection the service closed after a line too long", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const int freshPort = freePort();
    const std::vector<std::string> args = {"--port", std::to_string(freshPort)};
    Service first(workDir, args);
    ASSERT_TRUE(first.waitForOutput(kRunning)) << first.err;
    auto client = std::make_unique<TcpClient>(freshPort);
    if (c.closedByService) {
      ASSERT_TRUE(client->send(tooLong));
      ASSERT_EQ(client->readLine(),
                "{\"error\":\"Request too long: no newline within 1048576 bytes\"}\n");
      ASSERT_TRUE(client->closedByServer());
      client.reset();  // no connection is open at the stop
    } else {
      ASSERT_TRUE(client->send(kRequest));
      ASSERT_EQ(client->readLine(), kReply);
    }
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(), 15);

    Service second(workDir, args);
    const bool restarted = second.waitForOutput(kRunning);
    EXPECT_TRUE(restarted) << second.err;
    if (!restarted) continue;  // on to the next case
    EXPECT_EQ(second.err, "");
    TcpClient next(freshPort);
    ASSERT_TRUE(next.send("{\"id\":1,\"method\":\"Logger_Init\",\"params\":{\"level\":\"i\"}}\n"));
    EXPECT_EQ(next.readLine(), "{\"id\":1,\"result\":\"success\"}\n");
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(), 15);
  }
}

// Address reuse lets a new listener past connections that are closing, never
// past a listener: a second instance on the port of a running one fails.
TEST_F(ServiceTest, SecondInstanceOnTheSamePortFailsAndFirstServesOn) {
  const std::vector<std::string> args = {"--port", std::to_string(port)};
  Service first(workDir, args);
  ASSERT_TRUE(first.waitForOutput(kRunning)) << first.err;
  TcpClient client(port);
  ASSERT_TRUE(client.send(kRequest));
  ASSERT_EQ(client.readLine(), kReply);

  Service second(workDir, args);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.err, "Bind failed\nFailed to start server\n");
  EXPECT_EQ(second.out.find(kRunning), std::string::npos) << second.out;

  ASSERT_TRUE(client.send(kRequest));
  EXPECT_EQ(client.readLine(), kReply);
  TcpClient next(port);
  ASSERT_TRUE(next.send(kRequest));
  EXPECT_EQ(next.readLine(), kReply);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 15);
  EXPECT_EQ(first.err, "");
}

TEST_F(ServiceTest, UsesConfigFileInWorkingDirectory) {
  writeConfig("config.json",
              "{\"corvane\":{\"port\":" + std::to_string(port) + "},\"log_level\":\"debug\"}");
  Service service(workDir, {});
  ASSERT_TRUE(service.waitForOutput(kRunning)) << service.err;
  EXPECT_EQ(service.out, "Loading configuration from: config.json\n" + startLines(port, "debug"));
  TcpClient client(port);
  ASSERT_TRUE(client.send(kRequest));
  EXPECT_EQ(client.readLine(), kReply);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 15);
}

TEST_F(ServiceTest, AppliesOptionsInOrder) {
  const std::string filePort = std::to_string(port);
  const std::string optionPort = std::to_string(freePort());
  writeConfig("other.json", "{\"corvane\":{\"port\":" + filePort + "},\"log_level\":\"e\"}");
  struct Case {
    std::vector<std::string> args;
    std::string port;
    std::string level;
  };
  const Case cases[] = {
      {{"--port", optionPort, "--config", "other.json"}, filePort, "e"},
      {{"--config", "other.json", "--port", optionPort}, optionPort, "e"},
      // A file that cannot be opened brings back every default.
      {{"--log-level", "debug", "--config", "missing.json", "--port", optionPort},
       optionPort,
       "info"},
      // Other letter case, no option at all, or no value: skipped.
      {{"--Port", "1", "port", "--port", optionPort, "--log-level"}, optionPort, "info"},
      {{"--port", " +" + optionPort + "x", "--log-level", "Loud"}, optionPort, "Loud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    Service service(workDir, c.args);
    ASSERT_TRUE(service.waitForOutput(kRunning)) << service.err;
    EXPECT_EQ(service.out, kNoConfig + startLines(std::stoi(c.port), c.level));
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 15);
  }
}

TEST_F(ServiceTest, StopSignalDuringStartUpIsKept) {
  Service service(workDir, {"--port", std::to_string(port)});
  // The handlers are installed before the configuration line is written.
  ASSERT_TRUE(service.waitForOutput(kNoConfig));
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(), 2);
  EXPECT_EQ(service.out, kNoConfig + startLines(port) + kShuttingDown);
}

TEST_F(ServiceTest, RefusesPortThatIsNoNumberOrOutOfRange) {
  struct Case {
    std::vector<std::string> args;
    const char* configPort;  // nullptr: no configuration file
    const char* shown;
  };
  const Case cases[] = {
      {{"--port", "abc"}, nullptr, "abc"},
      {{"--port", ""}, nullptr, ""},
      {{"--port", "99999999999"}, nullptr, "99999999999"},
      {{"--port", "70000"}, nullptr, "70000"},
      {{"--port", "-1"}, nullptr, "-1"},
      {{}, "65536", "65536"},
      {{}, "4294967297", "2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    fs::remove(workDir / "config.json");
    if (c.configPort != nullptr) {
      writeConfig("config.json", std::string("{\"corvane\":{\"port\":") + c.configPort + "}}");
    }
    Service service(workDir, c.args);
    EXPECT_EQ(service.wait(), 1);
    EXPECT_EQ(service.err,
              "Invalid port: " + std::string(c.shown) + " (expected a number from 0 to 65535)\n");
    EXPECT_EQ(service.out.find("Start"), std::string::npos) << service.out;
  }
}

// A daemon's output may lose its reader (a closed pipe, a log collector that
// restarted) or reach a file-size limit: the line is lost, the service goes on.
TEST_F(ServiceTest, OutputThatCannotBeWrittenDoesNotEndTheService) {
  {
    SCOPED_TRACE("standard output on a pipe whose reader has gone");
    Service service(workDir, {"--port", std::to_string(port)});
    ASSERT_TRUE(service.waitForOutput(kRunning)) << service.err;
    service.closeOutput();
    TcpClient client(port);
    ASSERT_TRUE(client.send(kRequest));
    EXPECT_EQ(client.readLine(), kReply);
    service.signal(SIGTERM);  // "Shutting down server..." goes nowhere
    EXPECT_EQ(service.wait(), 15);
    EXPECT_EQ(service.err, "");
  }
  {
    SCOPED_TRACE("standard output on a file that reaches its size limit");
    const int freshPort = freePort();
    ChildSetup setup;
    setup.outputFile = (workDir / "out.txt").string();
    setup.maxFileSize = 64;  // the second status line passes it
    Service service(workDir, {"--port", std::to_string(freshPort)}, setup);
    const auto deadline = std::chrono::steady_clock::now() + corvane_test::kDeadline;
    std::unique_ptr<TcpClient> client;
    while (client == nullptr || !client->connected()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      client = std::make_unique<TcpClient>(freshPort);
    }
    ASSERT_TRUE(client->send(kRequest));
    EXPECT_EQ(client->readLine(), kReply);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 15);
    EXPECT_EQ(service.err, "");
    EXPECT_LE(fs::file_size(workDir / "out.txt"), 64u);
  }
}

// A value of /proc/<pid>/status (memory in KiB); -1 when it is missing.
long statusValue(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = name + ":";
  std::string word;
  long value = -1;
  while (status >> word && word != key) status.ignore(1 << 10, '\n');
  status >> value;
  return value;
}

// Waits until the process runs at most `threads` threads.
bool waitForThreads(pid_t pid, long threads) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (statusValue(pid, "Threads") > threads) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// After a long request, a connection hands its memory back, whatever the
// request held: a thousand idle connections must not hold a gigabyte, and
// connections that have closed must not leave their longest requests behind.
TEST_F(ServiceTest, LongRequestsLeaveLittleBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers keep freed memory in quarantine";
#endif
  constexpr int kConnections = 16;
  constexpr std::size_t kLine = 1 << 20;
  const std::string init = "{\"id\":7,\"method\":\"Logger_Init\",\"params\":{\"level\":\"w";
  const struct {
    const char* shape;
    std::string request;
    std::string reply;  // its start
  } cases[] = {
      {"padded", init + "\",\"x\":\"" + std::string(kLine - init.size() - 11, 'x') + "\"}}\n",
       kReply},
      {"long level", init + std::string(kLine - init.size() - 4, 'w') + "\"}}\n", kReply},
      // The error reply quotes the whole number.
      {"number too large for a double", "{\"id\":7" + std::string(kLine - 9, '0') + "}\n",
       "{\"error\":\"[json.exception.out_of_range.406] number overflow parsing '7000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    ASSERT_EQ(c.request.size(), kLine);
    const int servicePort = freePort();
    Service service(workDir, {"--port", std::to_string(servicePort)});
    ASSERT_TRUE(service.waitForOutput(kRunning)) << service.err;
    const long threads = statusValue(service.pid(), "Threads");
    const long before = statusValue(service.pid(), "VmRSS");
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<TcpClient>(servicePort));
      TcpClient& client = *clients.back();
      ASSERT_TRUE(client.send(c.request));
      ASSERT_EQ(client.readLine().rfind(c.reply, 0), 0u);
      // Read only once the long request's memory has been freed.
      ASSERT_TRUE(client.send(kRequest));
      ASSERT_EQ(client.readLine(), kReply);
    }
    const long idle = statusValue(service.pid(), "VmRSS");
    EXPECT_LE((idle - before) / kConnections, 256) << "KiB per idle connection";

    clients.clear();
    ASSERT_TRUE(waitForThreads(service.pid(), threads));
    EXPECT_LE(statusValue(service.pid(), "VmRSS") - before, 4096)
        << "KiB kept once " << kConnections << " connections have closed";
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 15);
  }
}

// The lowest descriptor number that the process has not open, from /proc.
int lowestFreeDescriptor(pid_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid) / "fd";
  int fd = 0;
  while (fs::exists(dir / std::to_string(fd))) ++fd;
  return fd;
}

std::size_t countLines(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(ServiceTest, AcceptOutOfDescriptorsPausesAndRecovers) {
  Service service(workDir, {"--port", std::to_string(port)});
  ASSERT_TRUE(service.waitForOutput(kRunning)) << service.err;
  // Served before descriptors run short: in a sanitizer build, the first
  // thread start-up opens descriptors of its own.
  auto served = std::make_unique<TcpClient>(port);
  ASSERT_TRUE(served->send(kRequest));
  ASSERT_EQ(served->readLine(), kReply);

  // No room for another descriptor. Only the soft limit is lowered, so that
  // it can be raised again.
  rlimit original{};
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  const rlimit full{static_cast<rlim_t>(lowestFreeDescriptor(service.pid())), original.rlim_max};
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, &full, nullptr), 0);
  TcpClient waiting(port);  // queued: accepting it needs a descriptor
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send(kRequest));
  ASSERT_TRUE(service.waitForError("Accept failed\n"));

  // Without a pause the loop would fail some ten thousand times a second; with
  // one that grows to a second, a few failures fill this window.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  service.drain();
  const std::string failed = "Accept failed\n";
  const std::size_t failures = countLines(service.err, failed);
  EXPECT_LT(failures, 100u);
  EXPECT_EQ(service.err.size(), failures * failed.size()) << service.err;

  served.reset();  // frees a descriptor in the service
  EXPECT_EQ(waiting.readLine(), kReply);
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 15);
}

TEST_F(ServiceTest, ConnectionRefusedAThreadIsClosedAndServiceGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "starting the service as another user needs root";
  // A task limit binds only an unprivileged user. The smallest limit under
  // which the service starts leaves no thread for a connection; just below
  // it, the system refuses the accept thread.
  const std::vector<std::string> args = {"--port", std::to_string(port)};
  std::unique_ptr<Service> service;
  std::string refusedAcceptThread;
  for (rlim_t limit = 1; limit <= 64 && service == nullptr; ++limit) {
    ChildSetup setup;
    setup.asNobody = true;
    setup.maxTasks = limit;
    auto candidate = std::make_unique<Service>(workDir, args, setup);
    if (candidate->waitForOutput(kRunning)) {
      service = std::move(candidate);
    } else {
      EXPECT_NE(candidate->wait(), 0);
      refusedAcceptThread = candidate->err;
    }
  }
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(refusedAcceptThread.rfind("Exception: ", 0), 0u) << refusedAcceptThread;

  for (int i = 0; i < 3; ++i) {
    TcpClient refused(port);
    ASSERT_TRUE(refused.send(kRequest));
    EXPECT_TRUE(refused.closedByServer());
  }
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 15);
  EXPECT_EQ(service->out, kNoConfig + startLines(port) + kShuttingDown);
  EXPECT_EQ(service->err, "");
}

}  // namespace
