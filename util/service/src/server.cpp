#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>

#include "request_buffer.h"
#include "request_handler.h"
#include "write_line.h"

namespace {

constexpr std::size_t kReceiveSize = 4096;
constexpr std::size_t kMaxRequestBytes = 1 << 20;
// The kernel's largest listen queue (it caps the value itself). A short queue
// overflows when hundreds of clients connect at once, and the kernel then
// resets connections that the clients already took for established.
constexpr int kListenBacklog = SOMAXCONN;
constexpr char kRequestTooLong[] =
    "{\"error\":\"Request too long: no newline within 1048576 bytes\"}\n";

constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

bool isValidPort(int port) { return port >= 0 && port <= 65535; }

// Failures that say the process or system is out of descriptors or memory:
// accepting again at once would fail the same way.
bool lacksResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Sleeps for `pause`, in short steps, so that stop() is not held up by it.
void pauseUnlessStopped(std::chrono::milliseconds pause, const std::atomic<bool>& running) {
  constexpr std::chrono::milliseconds kStep{10};
  while (pause.count() > 0 && running.load()) {
    const std::chrono::milliseconds step = std::min(pause, kStep);
    std::this_thread::sleep_for(step);
    pause -= step;
  }
}

// Lets the listening socket bind while connections of the port's earlier
// listener are still open, or wait out their close (TIME_WAIT, or FIN_WAIT2
// while a client holds on), which a service stopped with clients connected
// leaves for a minute. A listener on the port still refuses the bind, so a
// second instance fails as before. A failure is ignored: the bind then
// decides, as it did without the option.
void allowAddressReuse(int socket) {
  const int on = 1;
  static_cast<void>(setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
}

// Reads once into `chunk`. Returns the number of bytes read; 0 when the peer
// has closed or the read failed.
std::size_t receive(int socket, char (&chunk)[kReceiveSize]) {
  ssize_t received;
  do {
    received = recv(socket, chunk, sizeof chunk, 0);
  } while (received < 0 && errno == EINTR);
  return received > 0 ? static_cast<std::size_t>(received) : 0;
}

// Whether a request ends in `buffer`: whether a "\n" stands within its first
// kMaxRequestBytes bytes. Only the bytes from `from` on are searched; the
// earlier ones were searched when they arrived, so a long request is scanned
// once.
bool holdsRequest(std::string_view buffer, std::size_t from) {
  const std::size_t end = std::min(buffer.size(), kMaxRequestBytes);
  return from < end && std::memchr(buffer.data() + from, '\n', end - from) != nullptr;
}

// Closes a connection whose peer may still be sending. Closing a socket with
// unread input makes the kernel send a reset, which throws away the replies
// still queued for the peer. So the sending side is shut down first (the peer
// reads everything sent, then end of stream), and input is read into `sink`
// and dropped until the peer closes or about a second has passed. (The
// connection's receive area serves as the sink: an area of its own would
// deepen the frame of every connection thread by a page.)
void closeGracefully(int socket, char (&sink)[kReceiveSize]) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kLinger{1000};
  shutdown(socket, SHUT_WR);
  const Clock::time_point deadline = Clock::now() + kLinger;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd readable{socket, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = recv(socket, sink, kReceiveSize, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
  }
  close(socket);
}

// Sends all of `text`, continuing after partial sends. MSG_NOSIGNAL: a peer
// that has gone makes the send fail instead of raising SIGPIPE, which would
// end the process. A failure is left for the next read to notice.
void sendAll(int socket, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

CorvaneServer::CorvaneServer(int portNumber) : port(portNumber), serverSocket(-1) {}

CorvaneServer::~CorvaneServer() { stop(); }

bool CorvaneServer::start() {
  if (isRunning()) return true;

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) {
    writeLine(std::cerr, "Socket creation failed");
    return false;
  }
  allowAddressReuse(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // A port beyond 16 bits is refused rather than cut down to another port.
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (!isValidPort(port) ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    writeLine(std::cerr, "Bind failed");
    close(listener);
    return false;
  }
  if (listen(listener, kListenBacklog) < 0) {
    writeLine(std::cerr, "Listen failed");
    close(listener);
    return false;
  }

  serverSocket = listener;
  // A fresh flag: connections of an earlier period keep seeing theirs cleared.
  connectionsRunning = std::make_shared<std::atomic<bool>>(true);
  running.store(true);
  try {
    serverThread = std::thread(&CorvaneServer::run, this);
  } catch (...) {
    running.store(false);
    connectionsRunning->store(false);
    close(serverSocket);
    serverSocket = -1;
    throw;
  }
  writeLine(std::cout, "Server started on port " + std::to_string(port));
  return true;
}

void CorvaneServer::stop() {
  if (!isRunning()) return;
  // Cleared first, so that the accept loop takes its failure for a stop.
  running.store(false);
  connectionsRunning->store(false);
  // Closing alone would not end a pending accept on Linux; shutdown does, and
  // makes every later accept on the socket fail at once.
  shutdown(serverSocket, SHUT_RDWR);
  if (serverThread.joinable()) serverThread.join();
  // Closed only after the join: the number could otherwise be reused by a
  // descriptor opened elsewhere and reach the accept thread.
  close(serverSocket);
  serverSocket = -1;
}

bool CorvaneServer::isRunning() const { return running.load(); }

std::string CorvaneServer::processRequest(const std::string& text) { return answerRequest(text); }

nlohmann::json CorvaneServer::handleLoggerInit(int id, const nlohmann::json& params) {
  return carryOutLoggerInit(id, params);
}

void CorvaneServer::run() {
  std::chrono::milliseconds pause = kFirstAcceptPause;
  while (running.load()) {
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    const int client = accept(serverSocket, reinterpret_cast<sockaddr*>(&peer), &peerSize);
    if (client < 0) {
      const int error = errno;
      if (error == EINTR || !running.load()) continue;
      writeLine(std::cerr, "Accept failed");
      // Out of descriptors, the pending connection stays queued and every
      // accept fails at once: pause, longer each time, instead of spinning.
      if (lacksResources(error)) {
        pauseUnlessStopped(pause, running);
        pause = std::min(pause * 2, kLongestAcceptPause);
      }
      continue;
    }
    pause = kFirstAcceptPause;
    spawnConnection(client);
  }
}

void CorvaneServer::spawnConnection(int clientSocket) {
  try {
    std::thread(&CorvaneServer::handleClient, clientSocket, connectionsRunning).detach();
  } catch (const std::exception&) {
    // No thread to serve it (std::system_error, or no memory for the thread's
    // state): drop this connection and go on accepting.
    close(clientSocket);
  }
}

void CorvaneServer::handleClient(int clientSocket, RunFlag serving) {
  // A request of kMaxRequestBytes and the rest of the read that completed it.
  RequestBuffer buffer(kMaxRequestBytes + kReceiveSize);
  char chunk[kReceiveSize];
  bool refused = false;
  try {
    while (serving->load()) {
      const std::size_t received = receive(clientSocket, chunk);
      if (received == 0) break;
      const std::size_t searched = buffer.size();
      buffer.append(chunk, received);
      if (holdsRequest(buffer.view(), searched)) {
        sendAll(clientSocket, answerRequest(buffer.view()));
        buffer.clear();
      } else if (buffer.size() >= kMaxRequestBytes) {
        sendAll(clientSocket, kRequestTooLong);
        refused = true;
        break;
      }
    }
  } catch (const std::exception&) {
    // Out of memory even for an error reply: this connection ends, not the
    // process.
  }
  if (refused) {
    closeGracefully(clientSocket, chunk);
  } else {
    close(clientSocket);
  }
}
