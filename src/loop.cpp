#include "loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "listen.h"

namespace {

// How often the loops look for stalled connections. A timer of each loop's
// own keeps the time: a sleep in epoll_wait with a timeout sets and cancels a
// kernel timer every time, which on this program's wake-ups costs about a
// tenth of the CPU time of a request that wakes its loop.
constexpr itimerspec sweepInterval{{1, 0}, {1, 0}};

// What a TCP connection's socket may queue for its peer, which the kernel
// doubles for its own bookkeeping: about what a unix socket queues, and
// enough for any page, a hundred times over.
constexpr int tcpSendBuffer = 64 * 1024;

// Out of file descriptors, a request that has been arriving for longer than
// this may be given up for a new connection.
constexpr auto slowRequest = std::chrono::seconds(1);

// The tags of the descriptors that are not connections, in epoll's data.
char listeningTag, stopTag, sweepTag;

// Says what happened on standard error, at most once a second for all loops
// for each kind of it; why, if given, after a colon. It allocates nothing:
// it may be what is said when memory has run out.
void sayAtMostOnceASecond(std::atomic<long>& lastSaid, const char* what,
                          const char* why = nullptr) {
  const long now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  long said = lastSaid.load();
  if (said != now && lastSaid.compare_exchange_strong(said, now)) {
    std::fprintf(stderr, "html.fcgi: %s%s%s\n", what, why != nullptr ? ": " : "",
                 why != nullptr ? why : "");
  }
}

std::atomic<long> saidNoConnection{-1}, saidReclaimed{-1}, saidSlowClosed{-1}, saidOutOfMemory{-1};

// Makes room in list for one more than count, growing it as push_back would.
template <typename List>
void roomForOneMore(List& list, std::size_t count) {
  if (list.capacity() <= count) list.reserve(2 * count + 16);
}

}  // namespace

// A connection and what the loop keeps for it.
struct Loop::Slot {
  Slot(int fd, Budget& budget, std::size_t index)
      : connection(fd, budget, Clock::now()), index(index) {}

  Connection connection;
  std::size_t index;     // in connections_
  bool writing = false;  // epoll waits for the socket to be writable, not readable
  bool ready = false;    // in ready_
  bool unread = true;    // accepted, and not read yet
  bool listed = false;   // among the reclaimable ones, between older and newer
  Slot* older = nullptr;
  Slot* newer = nullptr;
};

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

Loop::~Loop() = default;

// Out of file descriptors or memory for a moment: said at most once a second
// for all loops, and this loop takes no connection for 10 ms.
void Loop::acceptFailed(int error) {
  sayAtMostOnceASecond(saidNoConnection, "cannot take a connection", std::strerror(error));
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
      const int error = errno;
      if ((error == EMFILE || error == ENFILE) && reclaim()) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        acceptFailed(error);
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
      // The kernel would let a TCP socket's queue grow to megabytes, which
      // it keeps sending after the close, outside the budget and past every
      // deadline: what an answer does not fit stays here, where both hold.
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &tcpSendBuffer, sizeof tcpSendBuffer);
    }
    try {
      // Room for one more in every list a connection may be in, taken now:
      // a close or a turn must not fail for want of memory.
      const std::size_t count = connections_.size();
      roomForOneMore(ready_, count);
      roomForOneMore(turns_, count);
      roomForOneMore(closed_, count);
      roomForOneMore(connections_, count);
      connections_.push_back(std::make_unique<Slot>(fd, *shared_.budget, connections_.size()));
    } catch (const std::bad_alloc&) {
      ::close(fd);
      sayAtMostOnceASecond(saidOutOfMemory, "out of memory: a connection was not taken");
      return;
    }
    Slot& slot = *connections_.back();
    epoll_event event{EPOLLIN, {&slot}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    apply(slot, Connection::Want::Read);
  }
}

// Out of file descriptors: the connection idle longest makes room, as nginx
// reuses its idle ones, so that peers that only hold connections cannot
// keep a new one out. One accepted and not read yet is read first: what it
// sent may be waiting. With none idle, the one whose request has been
// arriving longest goes, if that is more than slowRequest: web servers send
// a request at once, and peers that send theirs by drops would otherwise
// hold every descriptor for as long as their deadline allows, and then again
// from the backlog. False when this loop holds none that may go.
bool Loop::reclaim() {
  for (int tries = 0; tries < 64 && oldest_ != nullptr; ++tries) {
    Slot& slot = *oldest_;
    if (slot.unread) {
      serve(slot);
      if (!slot.connection.open()) return true;
      if (!slot.connection.reclaimable()) continue;
    }
    sayAtMostOnceASecond(saidReclaimed,
                         "out of file descriptors: closing the connections idle longest");
    close(slot);
    return true;
  }
  Slot* slowest = nullptr;
  for (const std::unique_ptr<Slot>& slot : connections_) {
    const Clock::time_point since = slot->connection.reading();
    if (since != Clock::time_point{} &&
        (slowest == nullptr || since < slowest->connection.reading())) {
      slowest = slot.get();
    }
  }
  if (slowest == nullptr || Clock::now() - slowest->connection.reading() < slowRequest) {
    return false;
  }
  sayAtMostOnceASecond(saidSlowClosed,
                       "out of file descriptors: closing the requests arriving slowest");
  slowest->connection.abort();
  close(*slowest);
  return true;
}

// One turn of a connection; a failed allocation ends that connection alone.
void Loop::serve(Slot& slot, bool stop) {
  slot.unread = false;
  try {
    Connection& c = slot.connection;
    apply(slot, stop ? c.stop(*buffers_) : slot.writing ? c.writable() : c.readable(*buffers_));
  } catch (const std::bad_alloc&) {
    sayAtMostOnceASecond(saidOutOfMemory, "out of memory: a connection was closed");
    close(slot);
  }
}

// Waits for what the connection asks for next.
void Loop::apply(Slot& slot, Connection::Want next) {
  if (next == Connection::Want::Close) {
    close(slot);
    return;
  }
  const bool writing = next == Connection::Want::Write;
  if (slot.writing != writing) {
    slot.writing = writing;
    epoll_event event{writing ? EPOLLOUT : EPOLLIN, {&slot}};
    epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.connection.fd(), &event);
  }
  // A reclaimable connection that was just served is the newest of them.
  unlist(slot);
  if (slot.connection.reclaimable()) {
    slot.older = newest_;
    (newest_ != nullptr ? newest_->newer : oldest_) = &slot;
    newest_ = &slot;
    slot.listed = true;
  }
  if (!writing && slot.connection.pending() && !slot.ready) {
    slot.ready = true;
    ready_.push_back(&slot);
  }
}

void Loop::unlist(Slot& slot) {
  if (!slot.listed) return;
  (slot.older != nullptr ? slot.older->newer : oldest_) = slot.newer;
  (slot.newer != nullptr ? slot.newer->older : newest_) = slot.older;
  slot.older = slot.newer = nullptr;
  slot.listed = false;
}

void Loop::close(Slot& slot) {
  unlist(slot);
  slot.connection.close();
  const std::size_t index = slot.index;
  if (index + 1 != connections_.size()) {
    std::swap(connections_[index], connections_.back());
    connections_[index]->index = index;
  }
  closed_.push_back(std::move(connections_.back()));
  connections_.pop_back();
}

// Each connection that has had its turns waits for the others to have theirs
// before it gets another.
void Loop::takeTurns() {
  turns_.swap(ready_);
  for (Slot* slot : turns_) {
    slot->ready = false;
    if (slot->connection.open() && !slot->writing) serve(*slot);
  }
  turns_.clear();
}

void Loop::sweep(Clock::time_point now) {
  for (std::size_t i = connections_.size(); i-- > 0;) {
    Slot& slot = *connections_[i];
    if (slot.connection.expired(now)) {
      slot.connection.abort();
      close(slot);
    }
  }
  // What the connections gave back lies free in the allocator's heaps, in
  // pieces: handed back, it no longer counts as the process's own.
  if (shared_.budget->trimDue()) malloc_trim(0);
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
    if (i < connections_.size()) serve(*connections_[i], true);
  }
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
    if (!ready_.empty()) timeout = 0;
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
        Slot& slot = *static_cast<Slot*>(tag);
        if (slot.connection.open()) serve(slot);
      }
    }
    takeTurns();
    // Those closed meanwhile are freed now: none may stay in the list.
    ready_.erase(std::remove_if(ready_.begin(), ready_.end(),
                                [](const Slot* slot) { return !slot->connection.open(); }),
                 ready_.end());
    closed_.clear();
    if (!listening_ && !stopping_ && Clock::now() >= resumeAccepting_) {
      epoll_event again{EPOLLIN | EPOLLEXCLUSIVE, {&listeningTag}};
      listening_ = epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_.listening, &again) == 0;
    }
  }
  // The stop's deadline has passed: what is left ends now.
  while (!connections_.empty()) {
    connections_.back()->connection.abort();
    close(*connections_.back());
  }
  closed_.clear();
  ::close(sweepTimer_);
  ::close(epoll_);
}
