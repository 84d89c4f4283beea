// The service's TCP front end and the handling of one request.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

// Listens on one port on all IPv4 interfaces and serves each connection on a
// detached thread of its own. Each request is one line of JSON; each reply is
// one line of JSON. Only one thread calls start() and stop().
class CorvaneServer {
 public:
  explicit CorvaneServer(int port);
  ~CorvaneServer();

  CorvaneServer(const CorvaneServer&) = delete;
  CorvaneServer& operator=(const CorvaneServer&) = delete;

  // Turns one request text into its reply: compact JSON and "\n". Never
  // throws for a bad request: every failure, running out of memory included,
  // becomes an {"error":...} reply. Only std::bad_alloc while building that
  // error reply or rendering a reply escapes. Uses no member of the server,
  // so any thread may call it.
  std::string processRequest(const std::string& text);

  // Carries out "Logger_Init": sets the log severity from params' "level"
  // (default "i") and returns {"id":id,"result":"success"}. Throws the JSON
  // library's type_error when params is not an object or "level" is not a
  // string; the severity is then unchanged.
  nlohmann::json handleLoggerInit(int id, const nlohmann::json& params);

 private:
  int port;
  std::atomic<bool> running;
  std::thread serverThread;
  int serverSocket;
};
