// html.fcgi: a long-lived FastCGI responder, answering each request with the bytes html.cgi writes.
//
// A few event loops, one thread each, share the listening socket. Each owns
// the connections it accepts, reads their records itself and answers each
// complete request on its own thread, so that an idle connection costs a file
// descriptor and a few bytes, never a thread.
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "frame.h"
#include "listen.h"
#include "records.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char threadsVariable[] = "HTML_FCGI_THREADS";
constexpr long maxThreads = 4096;

// The signals that stop the program, taken by the main thread alone.
constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

// How long a stop waits for the requests being read or answered, so that the
// whole stop stays within a second even when a client has stopped reading.
constexpr auto stopDeadline = std::chrono::milliseconds(800);

// A request must come whole within this time of its first byte (or of the
// connection's opening), and an answer must move on within it: a peer that
// stalls is closed then. Web servers send a request at once, and nginx
// buffers a request's body before it passes the request on.
constexpr auto stallTimeout = std::chrono::seconds(5);

// The answers of a loop are gathered in one buffer, kept from one to the next
// up to this size: the item page's is about 1.4 KiB, a query's echo up to six
// times the query.
constexpr std::size_t keptAnswer = std::size_t{64} * 1024;

// How often the loops look for stalled connections. A timer of each loop's
// own keeps the time: a sleep in epoll_wait with a timeout sets and cancels a
// kernel timer every time, which on this program's wake-ups costs about a
// tenth of the CPU time of a request that wakes its loop.
constexpr itimerspec sweepInterval{{1, 0}, {1, 0}};

// One loop for every four cores this process may run on. The web server in
// front does several times html.fcgi's work for each request, so one loop
// keeps up with about four cores of it; more loops split the same
// connections finer, and a server that opens a connection for each request
// then wakes more of them for each (under nginx with 4 workers and 256
// clients, so that most requests come on a new connection, a loop per core
// on 15 cores answered 0.71 of an event-driven floor's rate, four loops
// 1.02, at the floor's CPU time per request).
long defaultThreads() {
  cpu_set_t cpus;
  long cores = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) cores = CPU_COUNT(&cpus);
  return (cores + 3) / 4;
}

long threadCount() {
  const char* value = std::getenv(threadsVariable);
  if (value == nullptr || *value == '\0') return defaultThreads();
  long count = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || count > maxThreads) {
      count = 0;
      break;
    }
    count = count * 10 + (*c - '0');
  }
  if (count < 1 || count > maxThreads) {
    fail(configError, std::string(threadsVariable) + " must be a number of threads from 1 to " +
                          std::to_string(maxThreads) + ", not '" + value + "'");
  }
  return count;
}

// Connections are limited by file descriptors alone: the soft limit is raised
// to the hard one.
long raiseFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur == RLIM_INFINITY ? maxThreads * 1024L : static_cast<long>(files.rlim_cur);
}

struct Connection {
  int fd;
  std::size_t index;  // in its loop's list
  records::Reader reader;
  std::string unsent;       // what the socket has not taken yet
  Clock::time_point since;  // when the stall timeout began; zero while idle
  int queued = 0;           // bytes in the socket's queue at the last sweep, while writing
  bool closing = false;     // ends once unsent is sent
  bool writing = false;     // waits to write, not to read
};

struct Shared {
  int listening;
  bool tcp;
  int stop;  // an eventfd, readable once the program stops
  std::atomic<long> listeningLoops{0};
};

class Loop {
 public:
  explicit Loop(Shared& shared);
  void run();

 private:
  static void sendRecords(void* to, iovec* pieces, int count);

  void acceptConnections();
  void readFrom(Connection& c);
  void take(Connection& c, std::string_view bytes);
  void write(Connection& c, std::string_view data);
  void flush(Connection& c);
  std::size_t sendNow(Connection& c, std::string_view data);
  void allSent(Connection& c);
  void close(Connection& c);
  void watch(Connection& c, bool writing);
  void sweep(Clock::time_point now);
  void beginStop();
  void acceptFailed(int error);

  Shared& shared_;
  int epoll_ = -1;
  int sweepTimer_ = -1;
  bool stopping_ = false;
  bool listening_ = false;
  Clock::time_point resumeAccepting_{};
  std::vector<std::unique_ptr<Connection>> connections_;
  // Closed while events for them may still be at hand: freed after those.
  std::vector<std::unique_ptr<Connection>> closed_;
  std::string out_;  // the answers being gathered for one connection
  std::uint16_t answering_ = 0;
  std::unique_ptr<Response> response_ = std::make_unique<Response>(sendRecords, this);
  char input_[64 * 1024];
};

// The tags of the descriptors that are not connections, in epoll's data.
char listeningTag, stopTag, sweepTag;

void Loop::sendRecords(void* to, iovec* pieces, int count) {
  Loop& loop = *static_cast<Loop*>(to);
  records::appendStdout(loop.out_, loop.answering_, pieces, count);
}

void Loop::watch(Connection& c, bool writing) {
  if (c.writing == writing) return;
  c.writing = writing;
  epoll_event event{writing ? EPOLLOUT : EPOLLIN, {&c}};
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
}

// Out of file descriptors or memory for a moment: said at most once a second
// for all loops, and this loop takes no connection for 10 ms.
void Loop::acceptFailed(int error) {
  static std::atomic<long> lastSaid{-1};
  const long now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  long said = lastSaid.load();
  if (said != now && lastSaid.compare_exchange_strong(said, now)) {
    std::fprintf(stderr, "html.fcgi: cannot take a connection: %s\n", std::strerror(error));
  }
  epoll_ctl(epoll_, EPOLL_CTL_DEL, shared_.listening, nullptr);
  listening_ = false;
  resumeAccepting_ = Clock::now() + std::chrono::milliseconds(10);
}

void Loop::acceptConnections() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = accept4(shared_.listening, reinterpret_cast<sockaddr*>(&peer), &size,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        acceptFailed(errno);
      }
      return;
    }
    if (shared_.tcp) {
      if (!peerAllowed(peer)) {
        ::close(fd);
        continue;
      }
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->index = connections_.size();
    c->since = Clock::now();
    epoll_event event{EPOLLIN, {c.get()}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    connections_.push_back(std::move(c));
  }
}

void Loop::readFrom(Connection& c) {
  for (;;) {
    const ssize_t n = ::read(c.fd, input_, sizeof input_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // The peer is gone: whatever it asked for is answered already.
      close(c);
      return;
    }
    take(c, {input_, static_cast<std::size_t>(n)});
    if (c.fd < 0 || c.writing) return;
    if (static_cast<std::size_t>(n) < sizeof input_) return;
  }
}

void Loop::take(Connection& c, std::string_view bytes) {
  out_.clear();
  for (;;) {
    const records::Next next = c.reader.read(bytes, out_);
    if (next == records::Next::Close) {
      c.closing = true;
      break;
    }
    if (next == records::Next::More) break;
    const records::Request& request = c.reader.request();
    answering_ = request.id;
    respond(request.query, request.environment, *response_);
    records::appendEnd(out_, request.id);
    const bool keep = request.keep && !stopping_;
    c.reader.answered();
    if (!keep) {
      c.closing = true;
      break;
    }
  }
  write(c, out_);
  // An answer far larger than the page's own is not kept for the next ones.
  if (out_.capacity() > keptAnswer) std::string().swap(out_);
}

// Sends data after what is unsent, in one write when the socket takes it
// all; what it does not take waits for the socket to be writable, and the
// connection is not read meanwhile.
void Loop::write(Connection& c, std::string_view data) {
  if (!c.unsent.empty()) {
    c.unsent += data;
    flush(c);
    return;
  }
  const std::size_t sent = sendNow(c, data);
  if (c.fd < 0) return;
  if (sent < data.size()) {
    c.unsent.assign(data.substr(sent));
    c.since = Clock::now();
    c.queued = 0;
    watch(c, true);
    return;
  }
  allSent(c);
}

// What the socket takes of data now; a peer that is gone closes the
// connection.
std::size_t Loop::sendNow(Connection& c, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(c.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      close(c);
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

void Loop::flush(Connection& c) {
  const std::size_t sent = sendNow(c, c.unsent);
  if (c.fd < 0) return;
  c.unsent.erase(0, sent);
  if (!c.unsent.empty()) {
    if (sent > 0) c.since = Clock::now();
    watch(c, true);
    return;
  }
  std::string().swap(c.unsent);
  allSent(c);
}

// Everything is sent: the connection ends, or reads on.
void Loop::allSent(Connection& c) {
  if (c.closing) {
    close(c);
    return;
  }
  if (!c.reader.partial()) {
    c.since = {};
  } else if (c.since == Clock::time_point{}) {
    c.since = Clock::now();
  }
  watch(c, false);
}

void Loop::close(Connection& c) {
  ::close(c.fd);
  c.fd = -1;
  const std::size_t index = c.index;
  if (index + 1 != connections_.size()) {
    std::swap(connections_[index], connections_.back());
    connections_[index]->index = index;
  }
  closed_.push_back(std::move(connections_.back()));
  connections_.pop_back();
}

// Closes the connections that stalled. An answer that the peer takes slowly
// moves on though the socket is not yet writable again, which it becomes only
// once its queue has drained by much of its size: a queue shorter than at the
// last sweep counts as a move.
void Loop::sweep(Clock::time_point now) {
  for (std::size_t i = connections_.size(); i-- > 0;) {
    Connection& c = *connections_[i];
    int queued = 0;
    if (c.writing && ioctl(c.fd, SIOCOUTQ, &queued) == 0) {
      if (queued < c.queued) c.since = now;
      c.queued = queued;
    }
    if (c.since != Clock::time_point{} && now - c.since > stallTimeout) close(c);
  }
}

// The listening socket goes first, so that new connections are refused at
// once; idle connections are closed, each after whatever request it already
// holds; the others, once their request is answered and sent.
void Loop::beginStop() {
  stopping_ = true;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, shared_.stop, nullptr);
  if (listening_) epoll_ctl(epoll_, EPOLL_CTL_DEL, shared_.listening, nullptr);
  listening_ = false;
  shared_.listeningLoops.fetch_sub(1);
  for (std::size_t i = connections_.size(); i-- > 0;) {
    if (i >= connections_.size()) continue;
    Connection& c = *connections_[i];
    if (c.writing) {
      c.closing = true;
      continue;
    }
    readFrom(c);
    if (c.fd >= 0 && !c.reader.partial() && !c.writing) close(c);
  }
}

// The input buffer is written before it is read.
// cppcheck-suppress uninitMemberVar
Loop::Loop(Shared& shared) : shared_(shared) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  sweepTimer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event listening{EPOLLIN | EPOLLEXCLUSIVE, {&listeningTag}};
  epoll_event stop{EPOLLIN, {&stopTag}};
  epoll_event sweep{EPOLLIN, {&sweepTag}};
  if (epoll_ < 0 || sweepTimer_ < 0 ||
      timerfd_settime(sweepTimer_, 0, &sweepInterval, nullptr) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_.stop, &stop) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, sweepTimer_, &sweep) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_.listening, &listening) != 0) {
    fail(systemError, std::string("cannot start its event loops: ") + std::strerror(errno));
  }
  listening_ = true;
}

void Loop::run() {
  Clock::time_point deadline{};
  epoll_event events[256];
  while (!stopping_ || (!connections_.empty() && Clock::now() < deadline)) {
    int timeout = -1;
    if (!listening_ && !stopping_) timeout = 10;
    if (stopping_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::max<long>(0, left + 1));
    }
    const int n = epoll_wait(epoll_, events, 256, timeout);
    for (int i = 0; i < n; ++i) {
      void* const tag = events[i].data.ptr;
      if (tag == &listeningTag) {
        if (listening_) acceptConnections();
      } else if (tag == &sweepTag) {
        std::uint64_t expirations = 0;
        (void)!::read(sweepTimer_, &expirations, sizeof expirations);
        sweep(Clock::now());
      } else if (tag == &stopTag) {
        if (!stopping_) {
          deadline = Clock::now() + stopDeadline;
          beginStop();
        }
      } else {
        Connection& c = *static_cast<Connection*>(tag);
        if (c.fd < 0) continue;
        if (c.writing) {
          flush(c);
        } else {
          readFrom(c);
        }
      }
    }
    closed_.clear();
    if (!listening_ && !stopping_ && Clock::now() >= resumeAccepting_) {
      epoll_event again{EPOLLIN | EPOLLEXCLUSIVE, {&listeningTag}};
      listening_ = epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_.listening, &again) == 0;
    }
  }
  // The stop's deadline has passed: what is left ends now.
  while (!connections_.empty())
    close(*connections_.back());
  closed_.clear();
  ::close(sweepTimer_);
  ::close(epoll_);
}

}  // namespace

int main() {
  const long threads = threadCount();
  Shared shared{};
  shared.listening = listeningSocket();
  shared.tcp = listensOnTcp(shared.listening);
  records::maxConnections = raiseFileLimit();
  fcntl(shared.listening, F_SETFL, fcntl(shared.listening, F_GETFL) | O_NONBLOCK);
  shared.stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // A client gone while its answer is written must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Large answers live in memory of their own, given back when they are
  // sent: otherwise the allocator raises this bound to the largest block it
  // has given back, and keeps such blocks once their connections are gone.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  sigset_t stop;
  sigemptyset(&stop);
  for (const int s : stopSignals)
    sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  shared.listeningLoops.store(threads);
  // Every loop is made before any runs: a loop that cannot be made ends the
  // program while it is still one thread.
  std::vector<std::unique_ptr<Loop>> loops;
  for (long i = 0; i < threads; ++i)
    loops.push_back(std::make_unique<Loop>(shared));
  std::vector<std::thread> running;
  for (const std::unique_ptr<Loop>& loop : loops) {
    try {
      running.emplace_back(&Loop::run, loop.get());
    } catch (const std::system_error& e) {
      fail(systemError, std::string("cannot start its threads: ") + e.what());
    }
  }

  int received = 0;
  while (sigwait(&stop, &received) != 0) {
  }
  const std::uint64_t one = 1;
  (void)!write(shared.stop, &one, sizeof one);
  // Each loop lets the listening socket go at once; it is closed after the
  // last, so that none of them sees its number taken by another socket.
  const auto deadline = Clock::now() + stopDeadline;
  while (shared.listeningLoops.load() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ::close(shared.listening);
  removeOwnSocket();
  for (std::thread& t : running)
    t.join();
  return 0;
}
