// A chaos soak of the running service: hundreds of clients at once, mixing good
// requests with partial sends, clients that vanish mid-request or mid-reply,
// garbage, invalid UTF-8, deep nesting and oversized lines; then SIGTERM.
//
// CORVANE_SOAK_SECONDS sets how long the clients run (default 3).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 256;
// How long a client waits for a reply before it counts as lost.
constexpr int kReplyTimeoutSeconds = 20;
// The service's resident memory must stay under this bound for the whole run.
// A connection holds its request, costs about as much again while the
// request is processed, and keeps at most 64 KiB of buffer once it is
// answered; with this mix of 256 clients that comes to tens of MiB (a parse
// into a whole document took hundreds). Sanitizer builds keep shadow memory
// and quarantines, so they get more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kRssBoundKiB = 1024 * 1024;
#else
constexpr long kRssBoundKiB = 128 * 1024;
#endif

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// The service as a child process, its standard output on a pipe.
class Service {
 public:
  explicit Service(int port) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      // LeakSanitizer's scan at exit walks the whole heap and all threads,
      // which after this load takes longer than the exit this test measures.
      // The other service tests keep leak checking on.
      const char* asan = std::getenv("ASAN_OPTIONS");
      ::setenv("ASAN_OPTIONS",
               (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
      const std::string portText = std::to_string(port);
      ::execl(CORVANE_SERVICE, CORVANE_SERVICE, "--port", portText.c_str(), "--log-level", "none",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    stdout_ = out[0];
  }

  ~Service() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds `line` or the time is up.
  bool waitForLine(const std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (output_.find(line) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return false;
      output_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // True while the process has not ended.
  bool alive() {
    int status = 0;
    if (exited_) return false;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    exited_ = true;
    status_ = status;
    return false;
  }

  // Waits up to `limit` for the process to end; returns its wait status or -1.
  int waitExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (alive()) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string output_;
  bool exited_ = false;
  int status_ = 0;
};

// One client connection with a receive timeout.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(); }

  bool connected() const { return connected_; }
  // errno of the read that ended readLine() without a line; 0 for end of stream.
  int lastError() const { return lastError_; }

  bool send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one reply line, "\n" included; empty on end of stream or timeout.
  std::string readLine() {
    while (true) {
      const std::size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl + 1);
        pending_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        lastError_ = n == 0 ? 0 : errno;
        return std::string();
      }
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes with a reset instead of an orderly shutdown.
  void abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int lastError_ = -1;
  bool connected_ = false;
  std::string pending_;
};

struct Tally {
  std::atomic<long> goodSent{0};
  std::atomic<long> goodAnswered{0};
  std::atomic<long> wrongReplies{0};
  std::atomic<long> chaosActions{0};
};

bool isErrorLine(const std::string& line) {
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) return false;
  const auto reply = nlohmann::json::parse(line, nullptr, false);
  return reply.is_object() && reply.size() == 1 && reply.contains("error") &&
         reply["error"].is_string();
}

// {"a":{"a":... nested `depth` times, never closed.
std::string deepObject(std::size_t depth) {
  std::string text;
  text.reserve(depth * 5 + 1);
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "\n";
}

std::string goodRequest(int id, bool unknownMethod) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" +
         (unknownMethod ? "Logger_Exit" : "Logger_Init") + "\",\"params\":{\"level\":\"none\"}}\n";
}

std::string expectedReply(int id, bool unknownMethod) {
  return unknownMethod ? "{\"error\":\"Unknown method\"}\n"
                       : "{\"id\":" + std::to_string(id) + ",\"result\":\"success\"}\n";
}

// One client's life: a random mix of the actions below until the deadline.
void runClient(int port, unsigned seed, Clock::time_point deadline, Tally& tally) {
  std::mt19937 rng(seed);
  int nextId = static_cast<int>(seed) * 100000;
  auto good = [&](Client& c, bool split) {
    const int id = ++nextId;
    const bool unknown = rng() % 4 == 0;
    const std::string request = goodRequest(id, unknown);
    ++tally.goodSent;
    bool sent = true;
    if (split) {
      const std::size_t cut = 1 + rng() % (request.size() - 1);
      sent = c.send(request.substr(0, cut));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      sent = sent && c.send(request.substr(cut));
    } else {
      sent = c.send(request);
    }
    const std::string reply = sent ? c.readLine() : std::string();
    if (reply == expectedReply(id, unknown)) {
      ++tally.goodAnswered;
    } else {
      ++tally.wrongReplies;
      ADD_FAILURE() << "request " << request << " got " << reply << " (read error " << c.lastError()
                    << ")";
    }
  };
  auto expectError = [&](Client& c, const std::string& request) {
    const std::string reply = c.send(request) ? c.readLine() : std::string();
    if (!isErrorLine(reply)) {
      ++tally.wrongReplies;
      ADD_FAILURE() << "expected an error line for " << request.substr(0, 40) << "..., got "
                    << reply << " (read error " << c.lastError() << ")";
    }
  };

  while (Clock::now() < deadline) {
    Client c(port);
    if (!c.connected()) {
      ++tally.wrongReplies;
      ADD_FAILURE() << "connect failed";
      return;
    }
    const int requests = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < requests && Clock::now() < deadline; ++i) {
      ++tally.chaosActions;
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
          good(c, false);
          break;
        case 3:
          good(c, true);
          break;
        case 4: {  // garbage bytes, no newline among them
          std::string junk(1 + rng() % 200, '\0');
          for (char& ch : junk) ch = static_cast<char>(rng());
          std::replace(junk.begin(), junk.end(), '\n', ' ');
          expectError(c, junk + "\n");
          break;
        }
        case 5:  // invalid UTF-8, inside and outside a string
          expectError(c,
                      rng() % 2 ? "\xff\xfe{\"id\":1}\n" : "{\"id\":1,\"method\":\"\xc3\x28\"}\n");
          break;
        case 6:  // deep nesting
          expectError(c, rng() % 2 ? std::string(20000 + rng() % 40000, '[') + "\n"
                                   : deepObject(20000 + rng() % 40000));
          break;
        case 7: {  // a line over the buffer's bound: one error line, then the end
          if (rng() % 8 != 0) {
            good(c, false);
            break;
          }
          const std::string huge((1 << 20) + 4096, 'x');
          const std::string reply = c.send(huge) ? c.readLine() : std::string();
          // The service may close before all of it is sent; a reply, if any, is an error.
          if (!reply.empty() && !isErrorLine(reply)) {
            ++tally.wrongReplies;
            ADD_FAILURE() << "oversized line got " << reply;
          }
          i = requests;
          break;
        }
        case 8:  // vanish mid-request
          c.send("{\"id\":5,\"method\":\"Log");
          c.abort();
          i = requests;
          break;
        case 9:  // vanish mid-reply: send a request and reset without reading
          c.send(goodRequest(7, false));
          c.abort();
          i = requests;
          break;
      }
    }
  }
}

TEST(ServiceSoak, ChaosClientsThenSigterm) {
  const char* seconds = std::getenv("CORVANE_SOAK_SECONDS");
  const auto duration = std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 3);
  const int port = freePort();
  Service service(port);
  ASSERT_TRUE(service.waitForLine("Server is running. Press Ctrl+C to stop.", 20s));

  Tally tally;
  std::atomic<long> peakRss{0};
  std::atomic<bool> clientsDone{false};
  std::thread sampler([&] {
    while (!clientsDone) {
      peakRss = std::max(peakRss.load(), rssKiB(service.pid()));
      std::this_thread::sleep_for(50ms);
    }
  });

  const auto deadline = Clock::now() + duration;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back(runClient, port, static_cast<unsigned>(i + 1), deadline, std::ref(tally));
  for (std::thread& t : clients) t.join();
  clientsDone = true;
  sampler.join();

  ASSERT_TRUE(service.alive()) << "the service died under load";
  EXPECT_GT(tally.goodSent.load(), kClients);
  EXPECT_EQ(tally.goodAnswered.load(), tally.goodSent.load());
  EXPECT_EQ(tally.wrongReplies.load(), 0);
  EXPECT_LT(peakRss.load(), kRssBoundKiB) << "peak RSS in KiB";

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  const int status = service.waitExit(5s);
  const auto took = Clock::now() - signalled;
  ASSERT_NE(status, -1) << "the service did not stop after SIGTERM";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 15);
  EXPECT_LT(took, 1500ms);
  std::cout << "clients " << kClients << ", actions " << tally.chaosActions << ", good requests "
            << tally.goodSent << ", peak RSS " << peakRss << " KiB, exit after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
