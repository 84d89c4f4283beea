// A closed-loop load client for line servers on 127.0.0.1. Each connection
// sends one request line, waits for the whole reply line, and only then sends
// the next. Connections are shared among a few worker threads that wait on
// epoll.
//
//     load_client --port N [--connections C] [--duration S] [--warmup S]
//                 [--threads T] [--max-requests M] [--request LINE]
//
// prints one line: connections=C requests=R seconds=S rps=X p50_us=Y p99_us=Z
// counting the replies that arrived within the measured window (after the
// warm-up). The run stops after warm-up + duration, or after M replies.
//
//     load_client --port N --idle C [--hold S] [--prime 0|1]
//
// opens C connections, prints "ready C" and keeps them open for S seconds
// (default 60) or until killed. They send nothing, or, with --prime 1, one
// request each before they fall silent.
//
// Every connection of a load run first exchanges one request before the
// clock starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = -1;
  int connections = 1;
  double duration = 5;
  double warmup = 1;
  int threads = 0;
  long long maxRequests = 100'000'000;
  int idle = 0;
  double hold = 60;
  bool primeIdle = false;
  std::string request = "{\"id\":1,\"method\":\"Logger_Init\",\"params\":{\"level\":\"w\"}}\n";
};

// Latencies in nanoseconds, in log-linear buckets: 128 per power of two, so
// a percentile is off by less than 1%.
class Histogram {
 public:
  void add(uint64_t ns) { ++counts_[index(ns)]; }

  void merge(const Histogram& other) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  }

  uint64_t total() const {
    uint64_t sum = 0;
    for (uint64_t c : counts_) sum += c;
    return sum;
  }

  // The value below which the fraction p of the samples lie (bucket middle).
  double percentile(double p) const {
    const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(p * total() + 0.999999));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return middle(i);
    }
    return 0;
  }

 private:
  static constexpr int kSubBits = 7;

  static size_t index(uint64_t v) {
    if (v < (1u << (kSubBits + 1))) return v;
    const int shift = 63 - __builtin_clzll(v) - kSubBits;
    return (static_cast<size_t>(shift + 1) << kSubBits) + (v >> shift) - (1u << kSubBits);
  }

  static double middle(size_t i) {
    if (i < (1u << (kSubBits + 1))) return static_cast<double>(i);
    const int shift = static_cast<int>(i >> kSubBits) - 1;
    const uint64_t low = ((i & ((1u << kSubBits) - 1)) + (1u << kSubBits)) << shift;
    return static_cast<double>(low) + static_cast<double>(1ull << shift) / 2;
  }

  std::vector<uint64_t> counts_ = std::vector<uint64_t>(64 << kSubBits);
};

struct Connection {
  int fd = -1;
  Clock::time_point sentAt;
};

struct Run {
  const Options& options;
  Clock::time_point measureFrom;
  Clock::time_point measureUntil;
  long long repliesPerWorker;  // the bound on measured replies, shared out
  std::atomic<bool> failed{false};
};

int connectLocal(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool sendRequest(Connection& c, const std::string& request) {
  c.sentAt = Clock::now();
  return send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(request.size());
}

// Reads what has arrived and sets done once the reply line is complete.
// False when the server closed the connection, the read failed, or more than
// one line came back for one request.
bool readReply(Connection& c, bool& done) {
  char chunk[4096];
  const ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  done = chunk[n - 1] == '\n';
  return std::memchr(chunk, '\n', static_cast<size_t>(n - 1)) == nullptr;
}

void worker(Run& run, std::vector<Connection>& conns, Histogram& latencies) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (Connection& c : conns) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    if (!sendRequest(c, run.options.request)) run.failed = true;
  }
  epoll_event events[64];
  long long replies = 0;
  while (!run.failed && replies < run.repliesPerWorker && Clock::now() < run.measureUntil) {
    const int n = epoll_wait(ep, events, 64, 50);
    for (int i = 0; i < n; ++i) {
      Connection& c = *static_cast<Connection*>(events[i].data.ptr);
      bool done = false;
      if (!readReply(c, done)) run.failed = true;
      if (!done) continue;
      const Clock::time_point at = Clock::now();
      if (at >= run.measureFrom && at < run.measureUntil) {
        latencies.add(std::chrono::duration_cast<std::chrono::nanoseconds>(at - c.sentAt).count());
        ++replies;
      }
      if (!sendRequest(c, run.options.request)) run.failed = true;
    }
  }
  close(ep);
}

int threadCount(const Options& options) {
  int cores = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  const int wanted = options.threads > 0 ? options.threads : cores;
  return std::max(1, std::min(wanted, options.connections));
}

// One request and its reply, waiting at most 10 s: proves that the server
// has accepted the connection and serves it.
bool exchangeOnce(Connection& c, const std::string& request) {
  const timeval timeout{10, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (!sendRequest(c, request)) return false;
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    if (chunk[n - 1] == '\n') return true;
  }
}

[[noreturn]] void fail(const char* what, int port) {
  std::fprintf(stderr, "load_client: %s 127.0.0.1:%d: %s\n", what, port, std::strerror(errno));
  std::exit(1);
}

// Opens the connections one after another; with a primer, each exchanges
// it once, which proves that the server serves the connection.
std::vector<Connection> openConnections(int count, int port, const std::string* primer) {
  std::vector<Connection> conns(count);
  for (Connection& c : conns) {
    c.fd = connectLocal(port);
    if (c.fd < 0) fail("cannot connect to", port);
    if (primer != nullptr && !exchangeOnce(c, *primer)) fail("no reply from", port);
  }
  return conns;
}

int runLoad(const Options& options) {
  std::vector<Connection> all =
      openConnections(options.connections, options.port, &options.request);
  const int threads = threadCount(options);
  std::vector<std::vector<Connection>> shares(threads);
  for (size_t i = 0; i < all.size(); ++i) shares[i % threads].push_back(all[i]);

  Run run{options, {}, {}, (options.maxRequests + threads - 1) / threads};
  const Clock::time_point start = Clock::now();
  run.measureFrom = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(options.warmup));
  run.measureUntil = run.measureFrom + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.duration));
  std::vector<Histogram> histograms(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back(worker, std::ref(run), std::ref(shares[t]), std::ref(histograms[t]));
  for (std::thread& w : workers) w.join();
  const double seconds =
      std::chrono::duration<double>(std::min(Clock::now(), run.measureUntil) - run.measureFrom)
          .count();
  for (const Connection& c : all) close(c.fd);
  if (run.failed) {
    std::fprintf(stderr, "load_client: a connection failed or was closed by the server\n");
    return 1;
  }

  Histogram merged;
  for (const Histogram& h : histograms) merged.merge(h);
  std::printf("connections=%d requests=%llu seconds=%.2f rps=%.0f p50_us=%.1f p99_us=%.1f\n",
              options.connections, static_cast<unsigned long long>(merged.total()), seconds,
              seconds > 0 ? merged.total() / seconds : 0.0, merged.percentile(0.50) / 1000,
              merged.percentile(0.99) / 1000);
  return 0;
}

int holdIdle(const Options& options) {
  std::vector<Connection> all =
      openConnections(options.idle, options.port, options.primeIdle ? &options.request : nullptr);
  std::printf("ready %d\n", options.idle);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(options.hold));
  for (const Connection& c : all) close(c.fd);
  return 0;
}

void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Reads "--name value" pairs; every option but --request is a number within
// its range.
bool parse(int argc, char** argv, Options& o) {
  struct Number {
    const char* name;
    double min, max, *value;
  };
  double port = 0, connections = o.connections, threads = 0, maxRequests = o.maxRequests;
  double idle = 0, prime = 0;
  const Number numbers[] = {
      {"--port", 1, 65535, &port},
      {"--connections", 1, 10000, &connections},
      {"--duration", 0.1, 600, &o.duration},
      {"--warmup", 0, 60, &o.warmup},
      {"--threads", 0, 1024, &threads},
      {"--max-requests", 1, 1e12, &maxRequests},
      {"--idle", 0, 10000, &idle},
      {"--hold", 0.1, 600, &o.hold},
      {"--prime", 0, 1, &prime},
  };
  if (argc % 2 == 0) return false;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--request") {
      o.request = std::string(argv[i + 1]) + "\n";
      continue;
    }
    const Number* n = std::find_if(std::begin(numbers), std::end(numbers),
                                   [&](const Number& x) { return name == x.name; });
    char* end = nullptr;
    const double value = std::strtod(argv[i + 1], &end);
    if (n == std::end(numbers) || *end != '\0' || !(value >= n->min && value <= n->max))
      return false;
    *n->value = value;
  }
  o.port = static_cast<int>(port);
  o.connections = static_cast<int>(connections);
  o.threads = static_cast<int>(threads);
  o.maxRequests = static_cast<long long>(maxRequests);
  o.idle = static_cast<int>(idle);
  o.primeIdle = prime != 0;
  return o.port > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: load_client --port N [--connections C] [--duration S] [--warmup S]\n"
                 "                   [--threads T] [--max-requests M] [--request LINE]\n"
                 "       load_client --port N --idle C [--hold S] [--prime 0|1]\n");
    return 2;
  }
  raiseFileLimit();
  return options.idle > 0 ? holdIdle(options) : runLoad(options);
}
