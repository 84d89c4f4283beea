#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "corvane-wrapper.h"
#include "json_outline.h"

using nlohmann::json;

namespace {

// What processRequest reads of a request; JsonOutline drops the rest unread.
constexpr std::string_view kRequestMembers[] = {"id", "method", "params"};
constexpr std::size_t kId = 0;
constexpr std::size_t kMethod = 1;
constexpr std::size_t kParams = 2;
constexpr std::string_view kLevel = "level";

constexpr char kUnknownMethod[] = "{\"error\":\"Unknown method\"}\n";

// Reads a text as it is, except that each NUL byte reads as the control
// character U+0001, which the parser takes for an invalid character.
class NulAsSohIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  explicit NulAsSohIterator(const char* at) : at_(at) {}
  char operator*() const { return *at_ == '\0' ? '\x01' : *at_; }
  NulAsSohIterator& operator++() {
    ++at_;
    return *this;
  }
  bool operator==(const NulAsSohIterator& other) const { return at_ == other.at_; }
  bool operator!=(const NulAsSohIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
};

// The JSON library takes a NUL byte for the end of its input, so a text that
// parsed may go on after one: "{...}\0{...}" would be carried out. Here a NUL
// is an ordinary byte, and after the value, like any byte but white space, a
// syntax error. Called once the text has parsed: read again with the NUL as
// another control character, it gets the library's own error, which is
// thrown with the NUL named in place of that character.
[[noreturn]] void rejectTextAfterNul(std::string_view text) {
  JsonOutline outline(kRequestMembers, kRequestMembers[kParams], kLevel);
  try {
    json::sax_parse(NulAsSohIterator(text.data()), NulAsSohIterator(text.data() + text.size()),
                    &outline);
  } catch (const json::exception& e) {
    std::string what = e.what();
    const std::size_t at = what.rfind("<U+0001>");
    if (at != std::string::npos) what.replace(at, 8, "<U+0000>");
    throw std::runtime_error(what);
  }
  // Not reached: the first NUL follows a whole value.
  throw std::runtime_error("[json.exception.parse_error.101] parse error: NUL byte after the value");
}

// Parses the request strictly, as json::parse would, into `outline`.
void parseRequest(std::string_view text, JsonOutline& outline) {
  json::sax_parse(text.begin(), text.end(), &outline);
  if (text.find('\0') != std::string_view::npos) rejectTextAfterNul(text);
}

// A member of the request as request[name] reads it from the whole document:
// null when it is missing.
const json& member(const JsonOutline& request, std::size_t index) {
  static const json kMissing;
  const json* value = request.member(index);
  return value != nullptr ? *value : kMissing;
}

// Reading a member of a root that is neither an object nor null (which
// request[name] turns into an object) throws the library's type_error 305;
// the same call on an empty value of the root's type throws it with the same
// text.
void requireMembers(json::value_t rootType) {
  if (rootType == json::value_t::object || rootType == json::value_t::null) return;
  json root(rootType);
  static_cast<void>(root["id"]);
}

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

// Sets the log severity from params' "level" (default "i"); throws the
// library's type_error when params is not an object or "level" is not a
// string.
void setLogLevel(const json& params) {
  const std::string level = params.value("level", "i");
  Logger_Init(level.c_str());
}

// handleLoggerInit's reply, rendered: {"id":<id>,"result":"success"} and
// "\n".
std::string successReply(int id) {
  constexpr std::string_view kHead = "{\"id\":";
  constexpr std::string_view kTail = ",\"result\":\"success\"}\n";
  char text[kHead.size() + 11 + kTail.size()];
  kHead.copy(text, kHead.size());
  char* end = std::to_chars(text + kHead.size(), text + sizeof text, id).ptr;
  end += kTail.copy(end, kTail.size());
  return std::string(text, end);
}

// The request as clients write it, in the one form that needs nothing of a
// JSON parser:
//
//     {"id":<id>,"method":"<name>","params":{"level":"<level>"}}
//
// then "\n" or "\r\n" and the end of the text, with an id of at most nine
// digits (no leading zero) and names of printable ASCII without quotation
// marks or backslashes. The JSON library reads such a text as exactly this
// id, name and level, so it can be answered without the library, at a tenth
// of the cost. Any other text goes to the library.
struct PlainRequest {
  int id = 0;
  std::string_view method;
  std::string_view level;
};

class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : rest_(text) {}

  bool atEnd() const { return rest_.empty(); }

  // Consumes `literal` if the text goes on with it.
  bool take(std::string_view literal) {
    if (rest_.substr(0, literal.size()) != literal) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }

  // -?(0|[1-9][0-9]{0,8}): always within the range of an int.
  bool takeId(int& id) {
    const bool negative = take("-");
    std::size_t digits = 0;
    int value = 0;
    while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') {
      if (digits == 9) return false;  // ten digits or more: left to the library
      value = value * 10 + (rest_[digits] - '0');
      ++digits;
    }
    if (digits == 0 || (digits > 1 && rest_[0] == '0')) return false;
    rest_.remove_prefix(digits);
    id = negative ? -value : value;
    return true;
  }

  // A quoted string of printable ASCII without '"' or '\\'.
  bool takePlainString(std::string_view& text) {
    if (!take("\"")) return false;
    std::size_t length = 0;
    while (length < rest_.size() && rest_[length] != '"') {
      const char c = rest_[length++];
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    if (length == rest_.size()) return false;
    text = rest_.substr(0, length);
    rest_.remove_prefix(length + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

std::optional<PlainRequest> readPlainRequest(std::string_view text) {
  PlainReader reader(text);
  PlainRequest request;
  if (reader.take("{\"id\":") && reader.takeId(request.id) && reader.take(",\"method\":") &&
      reader.takePlainString(request.method) && reader.take(",\"params\":{\"level\":") &&
      reader.takePlainString(request.level) && reader.take("}}") &&
      (reader.take("\n") || reader.take("\r\n")) && reader.atEnd()) {
    return request;
  }
  return std::nullopt;
}

}  // namespace

std::string CorvaneServer::processRequest(const std::string& text) { return answer(text); }

std::string CorvaneServer::answer(std::string_view text) {
  try {
    if (const std::optional<PlainRequest> plain = readPlainRequest(text)) {
      if (plain->method != "Logger_Init") return kUnknownMethod;
      Logger_Init(std::string(plain->level).c_str());
      return successReply(plain->id);
    }
    JsonOutline request(kRequestMembers, kRequestMembers[kParams], kLevel);
    parseRequest(text, request);
    requireMembers(request.rootType());
    const int id = requestId(member(request, kId));
    const std::string method = member(request, kMethod).get<std::string>();
    if (method != "Logger_Init") return kUnknownMethod;
    setLogLevel(member(request, kParams));
    return successReply(id);
  } catch (const std::exception& e) {
    // Error texts may quote bytes of the request that are not valid UTF-8.
    return json{{"error", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  }
}

json CorvaneServer::handleLoggerInit(int id, const json& params) {
  setLogLevel(params);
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

// Reads once into `chunk`. Returns the number of bytes read; 0 when the peer
// has closed or the read failed.
std::size_t receive(int socket, char (&chunk)[kReceiveSize]) {
  ssize_t received;
  do {
    received = recv(socket, chunk, sizeof chunk, 0);
  } while (received < 0 && errno == EINTR);
  return received > 0 ? static_cast<std::size_t>(received) : 0;
}

// A connection's bytes since its last reply. Up to kHeapBytes live on the
// heap and stay there between requests. A longer request moves to a private
// mapping with room for the longest request accepted, which clear() hands
// back to the system at once: an idle connection holds at most kHeapBytes,
// whatever it was sent before, and a long request is never copied as it
// grows.
class RequestBuffer {
 public:
  RequestBuffer() = default;
  ~RequestBuffer() { release(); }
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

  // Appends; the buffer never holds more than kCapacity bytes. Throws
  // std::bad_alloc when the room cannot be had.
  void append(const char* bytes, std::size_t count) {
    if (size_ + count > capacity_) grow(size_ + count);
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }

  // Empties the buffer, handing a mapping back to the system.
  void clear() {
    size_ = 0;
    if (mapped_) release();
  }

  // A request of kMaxRequestBytes and the rest of the read that completed it.
  static constexpr std::size_t kCapacity = kMaxRequestBytes + kReceiveSize;

 private:
  static constexpr std::size_t kHeapBytes = 64 * 1024;

  void grow(std::size_t needed) {
    if (needed > kCapacity) throw std::length_error("request buffer full");
    if (needed > kHeapBytes) {
      void* mapping = mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapping == MAP_FAILED) throw std::bad_alloc();
      if (size_ > 0) std::memcpy(mapping, data_, size_);
      std::free(data_);
      data_ = static_cast<char*>(mapping);
      capacity_ = kCapacity;
      mapped_ = true;
      return;
    }
    const std::size_t capacity = std::min(std::max(needed, 2 * capacity_), kHeapBytes);
    void* block = std::realloc(data_, capacity);
    if (block == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(block);
    capacity_ = capacity;
  }

  void release() {
    if (mapped_) {
      munmap(data_, capacity_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
    mapped_ = false;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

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
  // answer() reads no server state. The thread answers through a server
  // object of its own that is never started, so it never reaches the server
  // that accepted it, which may be destroyed while the thread runs.
  CorvaneServer requests(0);
  RequestBuffer buffer;
  char chunk[kReceiveSize];
  bool refused = false;
  try {
    while (running->load()) {
      const std::size_t received = receive(clientSocket, chunk);
      if (received == 0) break;
      const std::size_t searched = buffer.size();
      buffer.append(chunk, received);
      if (holdsRequest(buffer.view(), searched)) {
        sendAll(clientSocket, requests.answer(buffer.view()));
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
