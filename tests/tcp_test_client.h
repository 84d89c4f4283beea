// A blocking TCP client on 127.0.0.1 for the service's tests, with deadlines
// on every wait so that a fault shows as a failure rather than a hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace corvane_test {

// Long enough for a sanitizer build on a busy machine; only reached on failure.
constexpr std::chrono::milliseconds kDeadline{60000};

// A port that is free on this machine right now: the system picks it for a
// socket bound to port 0, which is then closed.
inline int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

class TcpClient {
 public:
  // receiveBuffer: the size of the socket's receive buffer, which bounds how
  // much the server can send before the client reads; 0 leaves the system's.
  explicit TcpClient(int port, int receiveBuffer = 0)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TcpClient() { close(fd_); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return connected_; }

  // Sends all of text; false when the connection failed.
  bool send(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line, "\n" included; "" when the connection ends first (or the
  // deadline passes).
  std::string readLine() {
    while (received_.find('\n') == std::string::npos) {
      if (!receive(kDeadline)) return "";
    }
    const std::size_t end = received_.find('\n') + 1;
    std::string line = received_.substr(0, end);
    received_.erase(0, end);
    return line;
  }

  // Whether anything arrives (data or the end of the connection) within
  // `wait`. Used to see that a request has not been answered yet.
  bool anythingWithin(std::chrono::milliseconds wait) {
    pollfd entry{fd_, POLLIN, 0};
    return !received_.empty() || poll(&entry, 1, static_cast<int>(wait.count())) != 0;
  }

  // Whether the server closes the connection without sending anything more.
  bool closedByServer() {
    while (received_.empty()) {
      if (!receive(kDeadline)) return received_.empty();
    }
    return false;
  }

  void shutdownWrite() { shutdown(fd_, SHUT_WR); }

  // Makes close() reset the connection instead of ending it in order.
  void resetOnClose() {
    const linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }

 private:
  // Reads once into received_; false at the end of the connection, on an
  // error or at the deadline.
  bool receive(std::chrono::milliseconds deadline) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(deadline.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string received_;
};

}  // namespace corvane_test
