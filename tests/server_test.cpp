// CorvaneServer over real sockets on 127.0.0.1: framing, lifecycle, and the
// connection's limits.
#include "server.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corvane-log.h"
#include "tcp_test_client.h"

namespace fs = std::filesystem;
using corvane_test::freePort;
using corvane_test::TcpClient;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr std::chrono::milliseconds kQuietWait{50};
constexpr char kParseError[] = "{\"error\":\"[json.exception.parse_error.101] parse error";
constexpr char kUnknownMethod[] = "{\"error\":\"Unknown method\"}\n";
const std::string kGoodRequest =
    "{\"id\":5,\"method\":\"Logger_Init\",\"params\":{\"level\":\"w\"}}\n";
const std::string kGoodReply = "{\"id\":5,\"result\":\"success\"}\n";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether a thread of this process is blocked in recvfrom, within the
// deadline. Each test runs in a process of its own, so in a test that holds
// one connection, that thread is its connection thread.
bool waitUntilSomeThreadIsInRecv() {
  const std::string recvfrom = std::to_string(SYS_recvfrom);
  const auto deadline = std::chrono::steady_clock::now() + corvane_test::kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream syscall(task.path() / "syscall");
      std::string number;
      if (syscall >> number && number == recvfrom) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class CorvaneServerTest : public testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    server = std::make_unique<CorvaneServer>(port);
    ASSERT_TRUE(server->start());
  }

  // Whether a new connection gets the reply to a good request.
  bool serves() {
    TcpClient client(port);
    return client.send(kGoodRequest) && client.readLine() == kGoodReply;
  }

  int port = 0;
  std::unique_ptr<CorvaneServer> server;
};

// One step of a conversation: what the client sends, and the start of the
// reply that must follow it ("" when no reply may follow yet).
struct Step {
  std::string send;
  std::string reply;
};

struct FramingCase {
  const char* name;
  std::vector<Step> steps;
};

TEST_F(CorvaneServerTest, FramesAtNewlineHandingOverWholeBuffer) {
  const FramingCase cases[] = {
      {"request in pieces, answered after the newline",
       {{"{\"id\":5,", ""},
        {"\"method\":\"Logger_Init\",", ""},
        {"\"params\":{\"level\":\"w\"}}", ""},
        {"\n", kGoodReply}}},
      {"two requests in one send get one reply, and both are gone",
       {{kGoodRequest + kGoodRequest, kParseError}, {kGoodRequest, kGoodReply}}},
      {"the start of the next request goes with the first; its rest goes alone",
       {{"{\"id\":1,\"method\":\"x\"}\n{\"id\":", kParseError},
        {"5,\"method\":\"Logger_Init\",\"params\":{}}\n", kParseError},
        {kGoodRequest, kGoodReply}}},
      {"a lone newline is a request of its own", {{"\n", kParseError}, {"\n", kParseError}}},
      {"requests on one connection are answered in turn",
       {{"{\"id\":1,\"method\":\"nope\"}\n", kUnknownMethod}, {kGoodRequest, kGoodReply}}},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient client(port);
    ASSERT_TRUE(client.connected());
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.send);
      ASSERT_TRUE(client.send(step.send));
      if (step.reply.empty()) {
        EXPECT_FALSE(client.anythingWithin(kQuietWait));
      } else {
        EXPECT_TRUE(startsWith(client.readLine(), step.reply));
      }
    }
  }
}

TEST_F(CorvaneServerTest, TextWithoutNewlineThenCloseGetsNoReply) {
  TcpClient client(port);
  ASSERT_TRUE(client.send("{\"id\":1,\"method\":\"Logger_Init\",\"params\":{}}"));
  client.shutdownWrite();
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(CorvaneServerTest, BufferReachingOneMebibyteWithoutNewlineIsRefused) {
  TcpClient bystander(port);
  ASSERT_TRUE(bystander.send("{\"id\":5,"));  // a request in progress

  TcpClient flooder(port);
  ASSERT_TRUE(flooder.send(std::string(1 << 20, 'a')));
  const std::string reply = flooder.readLine();
  const nlohmann::json error = nlohmann::json::parse(reply);
  ASSERT_TRUE(error.is_object());
  EXPECT_TRUE(error.contains("error"));
  EXPECT_FALSE(error.contains("id"));
  EXPECT_TRUE(flooder.closedByServer());

  ASSERT_TRUE(bystander.send("\"method\":\"Logger_Init\",\"params\":{\"level\":\"w\"}}\n"));
  EXPECT_EQ(bystander.readLine(), kGoodReply);
}

TEST_F(CorvaneServerTest, RequestJustBelowTheBoundIsServed) {
  const std::string request = kGoodRequest.substr(0, kGoodRequest.size() - 1);
  const std::string padding((1 << 20) - request.size() - 1, ' ');
  TcpClient client(port);
  ASSERT_TRUE(client.send(padding + request + "\n"));
  EXPECT_EQ(client.readLine(), kGoodReply);
}

// The bound is the same however the bytes arrive: a line is served when its
// newline is within the first MiB of the buffer, and refused otherwise, even
// when its last piece arrives in one read.
TEST_F(CorvaneServerTest, OneMebibyteBoundHoldsHoweverTheLineArrives) {
  constexpr std::size_t kMiB = 1 << 20;
  const struct {
    std::size_t length;  // of the line, its newline included
    std::size_t cut;     // where it is split into two sends; 0: one send
    bool served;
  } cases[] = {
      {kMiB, 0, true},
      {kMiB, kMiB - 1, true},
      {kMiB, kMiB - 50, true},
      {kMiB + 1, 0, false},
      {kMiB + 1, kMiB, false},
      {kMiB + 100, kMiB - 50, false},
      {kMiB + 100, 0, false},
  };
  const std::string request = kGoodRequest.substr(0, kGoodRequest.size() - 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, cut at " + std::to_string(c.cut));
    const std::string line = std::string(c.length - request.size() - 1, ' ') + request + "\n";
    TcpClient client(port);
    if (c.cut == 0) {
      ASSERT_TRUE(client.send(line));
    } else {
      // Once the server has read the first piece (a whole MiB is refused at
      // once), the second comes in reads of its own.
      ASSERT_TRUE(client.send(line.substr(0, c.cut)));
      if (c.cut < kMiB) {
        ASSERT_TRUE(waitUntilSomeThreadIsInRecv());
      }
      client.send(line.substr(c.cut));
    }
    const std::string reply = client.readLine();
    if (c.served) {
      EXPECT_EQ(reply, kGoodReply);
    } else {
      EXPECT_EQ(reply, "{\"error\":\"Request too long: no newline within 1048576 bytes\"}\n");
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

// A client that sends many requests before it reads any reply, then a line
// that is too long, still gets every reply and the error line. With a small
// receive buffer, most replies wait in the server's send queue when the
// server gives up on the connection; closing a socket with unread input
// resets it, and a reset throws that queue away.
TEST_F(CorvaneServerTest, RefusedConnectionStillDeliversTheRepliesAlreadySent) {
  constexpr int kRequests = 300;
  veltrano::nivo::setLogSeverity(0);
  TcpClient client(port, 4096);
  for (int i = 1; i <= kRequests; ++i) {
    // Each request is carried out before the next is sent, so that each has
    // a reply of its own: the severity it sets tells when.
    const int severity = i % 2 == 0 ? 5 : 3;
    ASSERT_TRUE(client.send("{\"id\":" + std::to_string(i) +
                            ",\"method\":\"Logger_Init\",\"params\":{\"level\":\"" +
                            (severity == 5 ? "d" : "w") + "\"}}\n"));
    const auto deadline = std::chrono::steady_clock::now() + corvane_test::kDeadline;
    while (veltrano::nivo::getLogSeverity() != severity) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  ASSERT_TRUE(client.send(std::string(2 << 20, 'x')));
  // Reads only once the server has had time to give up on the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 1; i <= kRequests; ++i) {
    ASSERT_EQ(client.readLine(), "{\"id\":" + std::to_string(i) + ",\"result\":\"success\"}\n");
  }
  EXPECT_EQ(client.readLine(), "{\"error\":\"Request too long: no newline within 1048576 bytes\"}\n");
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(CorvaneServerTest, ClientVanishingBeforeItsReplyLeavesServerServing) {
  // The reset reaches the server while it handles the request, so its reply
  // goes to a connection that is gone: without care, SIGPIPE ends the process.
  for (int i = 0; i < 20; ++i) {
    TcpClient client(port);
    ASSERT_TRUE(client.send(kGoodRequest));
    client.shutdownWrite();
    client.resetOnClose();
  }
  EXPECT_TRUE(server->isRunning());
  EXPECT_TRUE(serves());
}

TEST_F(CorvaneServerTest, StartWhileRunningReturnsTrueSilently) {
  CaptureStdout();
  CaptureStderr();
  EXPECT_TRUE(server->start());
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_TRUE(server->isRunning());
  EXPECT_TRUE(serves());
}

TEST_F(CorvaneServerTest, StopIsQuietAndRepeatable) {
  CaptureStderr();
  server->stop();
  EXPECT_FALSE(server->isRunning());
  server->stop();
  EXPECT_FALSE(server->isRunning());
  EXPECT_EQ(GetCapturedStderr(), "");

  CorvaneServer neverStarted(freePort());
  neverStarted.stop();
  EXPECT_FALSE(neverStarted.isRunning());
}

TEST_F(CorvaneServerTest, StopWakesAcceptWithoutAcceptFailed) {
  CaptureStdout();
  CaptureStderr();
  for (int i = 0; i < 20; ++i) {
    server->stop();
    ASSERT_TRUE(server->start());
  }
  server->stop();
  EXPECT_EQ(GetCapturedStderr(), "");
  GetCapturedStdout();
  EXPECT_FALSE(TcpClient(port).connected());
}

// isRunning() may be called from any thread, also while the thread that owns
// the server starts and stops it.
TEST_F(CorvaneServerTest, IsRunningIsSafeWhileTheServerStartsAndStops) {
  std::atomic<bool> done{false};
  std::atomic<long> calls{0};
  std::thread watcher([&] {
    while (!done.load()) {
      static_cast<void>(server->isRunning());
      calls.fetch_add(1);
    }
  });
  while (calls.load() == 0) std::this_thread::yield();
  CaptureStdout();
  bool restarted = true;
  for (int i = 0; i < 100 && restarted; ++i) {
    server->stop();
    restarted = server->start();
  }
  GetCapturedStdout();
  done.store(true);
  watcher.join();
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(serves());
}

TEST_F(CorvaneServerTest, RestartsAfterStop) {
  server->stop();
  CaptureStdout();
  ASSERT_TRUE(server->start());
  EXPECT_EQ(GetCapturedStdout(), "Server started on port " + std::to_string(port) + "\n");
  EXPECT_TRUE(serves());
}

// A connection of the earlier start, still open, holds the port as long as
// its thread lives; the new listening socket binds beside it.
TEST_F(CorvaneServerTest, RestartsWhileAConnectionOfTheEarlierStartIsOpen) {
  TcpClient client(port);
  ASSERT_TRUE(client.send(kGoodRequest));
  ASSERT_EQ(client.readLine(), kGoodReply);
  server->stop();
  CaptureStdout();
  CaptureStderr();
  const bool started = server->start();
  const std::string errors = GetCapturedStderr();
  const std::string output = GetCapturedStdout();
  ASSERT_TRUE(started) << errors;
  EXPECT_EQ(errors, "");
  EXPECT_EQ(output, "Server started on port " + std::to_string(port) + "\n");
  EXPECT_TRUE(serves());
}

TEST_F(CorvaneServerTest, PortInUseFailsBindAndKeepsFirstServing) {
  CorvaneServer second(port);
  CaptureStderr();
  EXPECT_FALSE(second.start());
  EXPECT_EQ(GetCapturedStderr(), "Bind failed\n");
  EXPECT_FALSE(second.isRunning());
  EXPECT_TRUE(serves());
}

TEST_F(CorvaneServerTest, OpenConnectionOutlivesDestroyedServer) {
  TcpClient client(port);
  ASSERT_TRUE(client.send(kGoodRequest));
  ASSERT_EQ(client.readLine(), kGoodReply);

  // A thread that finds the server stopped before its next read closes at
  // once; this one is blocked in its read when the server goes, and still
  // answers what that read completes before it closes.
  ASSERT_TRUE(waitUntilSomeThreadIsInRecv());
  server.reset();
  EXPECT_FALSE(TcpClient(port).connected());
  ASSERT_TRUE(client.send(kGoodRequest));
  EXPECT_EQ(client.readLine(), kGoodReply);
  EXPECT_TRUE(client.closedByServer());
}

TEST(CorvaneServerStart, RefusesPortOutsideSixteenBits) {
  for (const int port : {-1, 65536, 65536 + 80, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(port);
    CorvaneServer server(port);
    CaptureStderr();
    EXPECT_FALSE(server.start());
    EXPECT_EQ(GetCapturedStderr(), "Bind failed\n");
    EXPECT_FALSE(server.isRunning());
  }
}

TEST(CorvaneServerStart, PortZeroPrintsZero) {
  CorvaneServer server(0);
  CaptureStdout();
  ASSERT_TRUE(server.start());
  EXPECT_EQ(GetCapturedStdout(), "Server started on port 0\n");
}

}  // namespace
