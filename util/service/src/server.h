// The service's TCP front end.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

// Listens on one port on all IPv4 interfaces and serves each connection on a
// detached thread of its own. Each request is one line of JSON; each reply is
// one line of JSON. Status lines go to standard output, failure lines to
// standard error.
//
// Framing: a connection's bytes gather in a buffer; once a "\n" stands within
// the buffer's first 1 MiB, the whole buffer (everything since the last reply,
// bytes after the "\n" included) is one request text, and its reply is sent
// before the next read. A buffer that reaches 1 MiB without a "\n" there is
// answered with one error line, and the connection is closed gracefully: the
// replies already sent still reach the client. A buffer above 64 KiB is
// handed back to the system once its request has been answered.
//
// Requests are answered by answerRequest (request_handler.h), which holds the
// protocol; this class holds the socket, the threads and the framing.
//
// Lifetime: connection threads are neither told of stop() nor waited for, and
// may outlive the server object; they never touch it. Thread safety: only one
// thread calls start() and stop(); isRunning(), processRequest() and
// handleLoggerInit() may be called from any thread, at any time.
class CorvaneServer {
 public:
  // Stores the port; opens nothing and starts nothing.
  explicit CorvaneServer(int port);
  // Stops the server if it still runs.
  ~CorvaneServer();

  CorvaneServer(const CorvaneServer&) = delete;
  CorvaneServer& operator=(const CorvaneServer&) = delete;

  // Opens the listening socket (with address reuse, so that connections of
  // an earlier start, still open or closing, do not hold the port; the largest
  // listen queue the kernel allows), starts the accept thread and prints
  // "Server started on port <port>". Returns true at once, printing nothing,
  // when already running. On failure prints "Socket creation failed", "Bind
  // failed" (also for a port outside 0..65535, or one that another socket
  // listens on) or "Listen failed" and returns false, holding no socket and
  // no thread.
  // Throws std::system_error when the system refuses the accept thread.
  bool start();

  // Stops accepting and joins the accept thread; does nothing when not
  // running. Open connections are served until their next read returns: a
  // request that read completes is still answered.
  void stop();

  // Whether the server runs: from a successful start() until stop().
  bool isRunning() const;

  // answerRequest(text): the reply line to one request text. Uses no member
  // of the server.
  std::string processRequest(const std::string& text);

  // carryOutLoggerInit(id, params): sets the log severity and returns the
  // success object; throws the JSON library's type_error for bad params.
  // Requests do not come through here: answerRequest renders the success
  // reply directly. It serves callers that want the reply as an object: the
  // fuzz target of processRequest builds its reference replies with it.
  nlohmann::json handleLoggerInit(int id, const nlohmann::json& params);

 private:
  // The flag of one start..stop period that the connections accepted in it
  // read. Each connection thread co-owns it, so the flag outlives the server,
  // and a later start() does not revive connections of an earlier period.
  using RunFlag = std::shared_ptr<std::atomic<bool>>;

  // Body of the accept thread.
  void run();
  // Starts the detached thread that serves clientSocket, or closes the socket
  // when the system refuses the thread.
  void spawnConnection(int clientSocket);
  // Body of one connection thread, which owns clientSocket; it serves until
  // `serving` is cleared at its next read.
  static void handleClient(int clientSocket, RunFlag serving);

  int port;
  // The server's own state, read by isRunning() from any thread.
  std::atomic<bool> running{false};
  std::thread serverThread;
  int serverSocket;
  // Set anew by start() and cleared by stop(), beside `running`. Only start()
  // replaces it, and only while no accept thread runs, so the accept thread
  // reads it without a lock; isRunning() never reads it.
  RunFlag connectionsRunning;
};
