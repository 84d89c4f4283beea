// The floor of the service's design: a TCP line server with one blocking
// thread per connection that reads in chunks of 4096 bytes and answers every
// line with the same fixed reply, without parsing it. It listens with the
// service's listen queue (the kernel's largest), so that both meet a burst of
// connections alike. The load run measures the service against it.
//
//     floor_server --port N [--lifetime SECONDS]
//
// Listens on 127.0.0.1 only; exits by itself after the lifetime (default
// 3600 s), or on SIGINT/SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace {

// The service's reply to the load run's request, byte for byte.
constexpr char kReply[] = "{\"id\":1,\"result\":\"success\"}\n";

void serveConnection(int fd) {
  char chunk[4096];
  std::string buffer;
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    if (buffer.find('\n') == std::string::npos) continue;
    send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
    buffer.clear();
  }
  close(fd);
}

int listenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void acceptLoop(int listener) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    try {
      std::thread(serveConnection, fd).detach();
    } catch (const std::system_error&) {
      close(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  long lifetime = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--lifetime") == 0) lifetime = std::atol(argv[i + 1]);
  }
  if (port < 1 || port > 65535 || lifetime < 1) {
    std::fprintf(stderr, "usage: floor_server --port N [--lifetime SECONDS]\n");
    return 2;
  }
  const int listener = listenOn(port);
  if (listener < 0) {
    std::fprintf(stderr, "floor_server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("floor server listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  std::thread(acceptLoop, listener).detach();
  std::this_thread::sleep_for(std::chrono::seconds(lifetime));
  return 0;
}
