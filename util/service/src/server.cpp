#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <iostream>

#include "corvane-wrapper.h"

using nlohmann::json;

namespace {

// The request's "id" as an int. Integers keep their low 32 bits; booleans
// give 0 or 1. A floating-point id is truncated toward zero, and one outside
// the int range gives INT_MIN: converting such a double with a cast would be
// undefined. Anything else throws the library's type_error 302.
int requestId(const json& id) {
  if (!id.is_number_float()) return id.get<int>();
  const double value = id.get<double>();
  if (value > -2147483649.0 && value < 2147483648.0) return static_cast<int>(value);
  return INT_MIN;
}

}  // namespace

std::string CorvaneServer::processRequest(const std::string& text) {
  json reply;
  try {
    // The request is never copied or rendered: both recurse, and a request
    // may nest as deeply as a connection's buffer allows.
    json request = json::parse(text);
    const int id = requestId(request["id"]);
    const std::string method = request["method"].get<std::string>();
    const json& params = request["params"];
    if (method == "Logger_Init") {
      reply = handleLoggerInit(id, params);
    } else {
      reply = {{"error", "Unknown method"}};
    }
  } catch (const std::exception& e) {
    reply = {{"error", e.what()}};
  }
  // Error texts may quote bytes of the request that are not valid UTF-8.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

json CorvaneServer::handleLoggerInit(int id, const json& params) {
  const std::string level = params.value("level", "i");
  Logger_Init(level.c_str());
  return {{"result", "success"}, {"id", id}};
}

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

void writeLine(std::ostream& out, const std::string& line) {
  // One insertion, so that lines from several threads never interleave.
  out << line + "\n" << std::flush;
}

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

// Reads once and appends what came to `buffer`. Returns the number of bytes
// appended; 0 when the peer has closed or the read failed.
std::size_t receiveInto(int socket, std::string& buffer) {
  char chunk[kReceiveSize];
  ssize_t received;
  do {
    received = recv(socket, chunk, sizeof chunk, 0);
  } while (received < 0 && errno == EINTR);
  if (received <= 0) return 0;
  buffer.append(chunk, static_cast<std::size_t>(received));
  return static_cast<std::size_t>(received);
}

// Whether the last `appended` bytes of `buffer` hold a "\n". Earlier bytes
// were searched when they arrived, so a long request is scanned once.
bool endsRequest(const std::string& buffer, std::size_t appended) {
  return std::memchr(buffer.data() + buffer.size() - appended, '\n', appended) != nullptr;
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
  running = std::make_shared<std::atomic<bool>>(true);
  try {
    serverThread = std::thread(&CorvaneServer::run, this);
  } catch (...) {
    running->store(false);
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
  running->store(false);
  // Closing alone would not end a pending accept on Linux; shutdown does, and
  // makes every later accept on the socket fail at once.
  shutdown(serverSocket, SHUT_RDWR);
  if (serverThread.joinable()) serverThread.join();
  // Closed only after the join: the number could otherwise be reused by a
  // descriptor opened elsewhere and reach the accept thread.
  close(serverSocket);
  serverSocket = -1;
}

bool CorvaneServer::isRunning() const { return running != nullptr && running->load(); }

void CorvaneServer::run() {
  std::chrono::milliseconds pause = kFirstAcceptPause;
  while (running->load()) {
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    const int client = accept(serverSocket, reinterpret_cast<sockaddr*>(&peer), &peerSize);
    if (client < 0) {
      const int error = errno;
      if (error == EINTR || !running->load()) continue;
      writeLine(std::cerr, "Accept failed");
      // Out of descriptors, the pending connection stays queued and every
      // accept fails at once: pause, longer each time, instead of spinning.
      if (lacksResources(error)) {
        pauseUnlessStopped(pause, *running);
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
    std::thread(&CorvaneServer::handleClient, clientSocket, running).detach();
  } catch (const std::exception&) {
    // No thread to serve it (std::system_error, or no memory for the thread's
    // state): drop this connection and go on accepting.
    close(clientSocket);
  }
}

void CorvaneServer::handleClient(int clientSocket, RunFlag running) {
  // processRequest reads no server state. The thread answers through a
  // server object of its own that is never started, so it never reaches the
  // server that accepted it, which may be destroyed while the thread runs.
  CorvaneServer requests(0);
  std::string buffer;
  try {
    while (running->load()) {
      const std::size_t appended = receiveInto(clientSocket, buffer);
      if (appended == 0) break;
      if (endsRequest(buffer, appended)) {
        sendAll(clientSocket, requests.processRequest(buffer));
        buffer.clear();
      } else if (buffer.size() >= kMaxRequestBytes) {
        sendAll(clientSocket, kRequestTooLong);
        break;
      }
    }
  } catch (const std::exception&) {
    // Out of memory even for an error reply: this connection ends, not the
    // process.
  }
  close(clientSocket);
}
