#include "loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

using State = Connection::State;
using Want = Connection::Want;
using namespace std::chrono_literals;

// How often a loop looks at the heads of its queues for a deadline that has
// come: each close comes within this time of its own. A timer of the loop's
// own keeps the time: a sleep in epoll_wait with a timeout sets and cancels a
// kernel timer every time, which on this program's wake-ups costs about a
// tenth of the CPU time of a request that wakes its loop.
constexpr itimerspec tickInterval{{1, 0}, {1, 0}};

// What a connection's socket may queue for its peer, which the kernel
// doubles for its own bookkeeping: enough for any page a hundred times over,
// and no more, so that an answer a peer does not take stays where the budget
// and the deadlines hold. A unix socket's queue is its peer's to read even
// after the close.
constexpr int sendBuffer = 64 * 1024;

// Out of file descriptors, an idle connection, or one that has begun no
// request yet, may be closed for a new one once it has been so for this
// long: a web server writes its request as soon as its connect completes,
// and may be about to on a connection it keeps.
constexpr auto reclaimAfter = 250ms;
// A request that has been arriving for this long may be closed for a new
// connection when none is idle.
constexpr auto slowRequest = 1s;

// Accepted at most in one go, so that a flood of connections leaves the
// loop's others their turns; at the stop, what waits is taken whole.
constexpr int acceptBatch = 64;
constexpr int drainLimit = 16 * 1024;

// The tags of the descriptors that are not connections, in epoll's data.
constexpr std::uint64_t listeningTag = ~std::uint64_t{0}, stopTag = listeningTag - 1,
                        tickTag = listeningTag - 2;
constexpr std::uint32_t noEntry = ~std::uint32_t{0};

static_assert(Tally::states == Connection::states, "a count for each state");

// The rule by which a connection past its state's deadline is closed.
Tally::Rule ruleOf(State state) {
  switch (state) {
    case State::Idle: return Tally::IdleDeadline;
    case State::Answering:
    case State::Finishing: return Tally::Pace;
    default: return Tally::RequestDeadline;
  }
}

std::uint64_t tagOf(std::uint32_t index, std::uint32_t generation) {
  return std::uint64_t{generation} << 32 | index;
}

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

std::atomic<long> saidNoConnection{-1}, saidReclaimed{-1}, saidSlowClosed{-1}, saidOutOfMemory{-1},
    saidUnwatched{-1};

}  // namespace

// A connection and its place in the loop.
struct Loop::Slot {
  Slot(int fd, Share& share, std::uint32_t index)
      : connection(fd, share, Clock::now()), index(index) {}

  Connection connection;
  std::uint32_t index;   // in table_
  bool writing = false;  // epoll waits for the socket to be writable, not readable
  // The queue it is in: of the state it was in when filed, and which entry
  // into it that was.
  bool filed = false;
  State state = State::Fresh;
  std::uint32_t entries = 0;
  Slot* older = nullptr;
  Slot* newer = nullptr;
};

// A loop's slice of the budget: 64 KiB, or less where there are so many
// loops that the two slices each may keep unused would take more than a
// quarter of the budget from the others.
std::size_t sliceOf(const Shared& shared) {
  constexpr std::size_t most = std::size_t{64} << 10;
  return std::min(most, shared.budget->limit() / (8 * static_cast<std::size_t>(shared.loops)));
}

Loop::Loop(Shared& shared)
    : shared_(shared), share_(*shared.budget, sliceOf(shared)), freeEntry_(noEntry) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  tick_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event listening{EPOLLIN | EPOLLEXCLUSIVE, {}};
  listening.data.u64 = listeningTag;
  epoll_event stop{EPOLLIN, {}};
  stop.data.u64 = stopTag;
  epoll_event tick{EPOLLIN, {}};
  tick.data.u64 = tickTag;
  if (epoll_ < 0 || tick_ < 0 || timerfd_settime(tick_, 0, &tickInterval, nullptr) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_.stop, &stop) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, tick_, &tick) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_.listening, &listening) != 0) {
    fail(systemError, std::string("cannot start its event loops: ") + std::strerror(errno));
  }
  listening_ = true;
}

// Out of file descriptors or memory for a moment: said at most once a second
// for all loops, and this loop takes no connection for 10 ms.
void Loop::acceptFailed(int error) {
  sayAtMostOnceASecond(saidNoConnection, "cannot take a connection", std::strerror(error));
  epoll_ctl(epoll_, EPOLL_CTL_DEL, shared_.listening, nullptr);
  listening_ = false;
  resumeAccepting_ = Clock::now() + 10ms;
}

// True when a connection waits on the listening socket. accept4 says that
// the process has no descriptor left before it looks.
bool Loop::waiting() const {
  pollfd listening{shared_.listening, POLLIN, 0};
  return poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
}

void Loop::acceptConnections(bool draining) {
  for (int i = 0; i < (draining ? drainLimit : acceptBatch); ++i) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = accept4(shared_.listening, reinterpret_cast<sockaddr*>(&peer), &size,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      switch (error) {
        case EAGAIN: return;
        // The connection that waited failed before it was taken (its peer
        // gave up, a firewall refused it, its network went): the next may
        // not. Linux gives such errors of a connection to accept.
        case EINTR:
        case ECONNABORTED:
        case EPERM:
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP: continue;
        case EMFILE:
        case ENFILE:
          if (!waiting()) return;
          if (!draining && reclaim(Clock::now())) continue;
          break;
        default: break;
      }
      acceptFailed(error);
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
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    if (!adopt(fd)) return;
  }
}

// A new connection, Fresh, in a slot of its own; false, with the descriptor
// closed and the reason said, when it cannot have one.
bool Loop::adopt(int fd) {
  Slot* slot = nullptr;
  try {
    if (freeEntry_ == noEntry) {
      table_.push_back(Entry{nullptr, 0, noEntry});
      freeEntry_ = static_cast<std::uint32_t>(table_.size() - 1);
    }
    slot = new Slot(fd, share_, freeEntry_);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    count(share_.tally().closed[Tally::FailedAllocation]);
    sayAtMostOnceASecond(saidOutOfMemory, "out of memory: a connection was not taken");
    return false;
  }
  Entry& entry = table_[freeEntry_];
  freeEntry_ = entry.nextFree;
  entry.slot = slot;
  ++open_;
  count(share_.tally().accepted);
  epoll_event event{EPOLLIN, {}};
  event.data.u64 = tagOf(slot->index, entry.generation);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    sayAtMostOnceASecond(saidUnwatched, "cannot watch a connection, closed it",
                         std::strerror(errno));
    close(*slot, false);
    return false;
  }
  file(*slot);
  return true;
}

// Out of file descriptors with a connection waiting: one of this loop's makes
// room, as nginx reuses its idle ones, so that peers that only hold
// connections cannot keep a new one out. First the one idle longest, then
// the one open longest with nothing read yet, once past reclaimAfter; each
// is read first, since what it sent may be waiting. With none of those,
// the one whose request has been arriving longest, once past slowRequest:
// web servers send a request at once, and peers that send theirs by drops
// would otherwise hold every descriptor for as long as their deadline
// allows, and then again from the backlog. False when none may go.
bool Loop::reclaim(Clock::time_point now) {
  for (const State state : {State::Idle, State::Fresh}) {
    for (int tries = 0; tries < 64; ++tries) {
      Slot* const head = queues_[static_cast<int>(state)].head;
      if (head == nullptr || now - head->connection.since() < reclaimAfter) break;
      const std::size_t open = open_;
      const std::uint32_t entries = head->connection.entries();
      serve(*head);
      if (open_ < open) return true;
      if (head->connection.entries() != entries) continue;
      sayAtMostOnceASecond(saidReclaimed,
                           "out of file descriptors: closing the connections idle longest");
      count(share_.tally().closed[Tally::Reclaimed]);
      close(*head, false);
      return true;
    }
  }
  Slot* slowest = nullptr;
  for (const State state : {State::Reading, State::Refused}) {
    Slot* const head = queues_[static_cast<int>(state)].head;
    if (head != nullptr &&
        (slowest == nullptr || head->connection.since() < slowest->connection.since())) {
      slowest = head;
    }
  }
  if (slowest == nullptr || now - slowest->connection.since() < slowRequest) return false;
  sayAtMostOnceASecond(saidSlowClosed,
                       "out of file descriptors: closing the requests arriving slowest");
  count(share_.tally().closed[Tally::Reclaimed]);
  close(*slowest, true);
  return true;
}

// One turn of a connection; a failed allocation ends that connection alone.
void Loop::serve(Slot& slot) {
  try {
    Connection& c = slot.connection;
    apply(slot, slot.writing ? c.writable() : c.readable(*buffers_, stopping_));
  } catch (const std::bad_alloc&) {
    sayAtMostOnceASecond(saidOutOfMemory, "out of memory: a connection was closed");
    count(share_.tally().closed[Tally::FailedAllocation]);
    close(slot, false);
  }
}

// Waits for what the connection asks for next, filed with its state's others.
void Loop::apply(Slot& slot, Want want) {
  if (want == Want::Close || want == Want::Abort) {
    close(slot, want == Want::Abort);
    return;
  }
  const bool writing = want == Want::Write;
  if (slot.writing != writing) {
    epoll_event event{writing ? EPOLLOUT : EPOLLIN, {}};
    event.data.u64 = tagOf(slot.index, table_[slot.index].generation);
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.connection.fd(), &event) != 0) {
      sayAtMostOnceASecond(saidUnwatched, "cannot watch a connection, closed it",
                           std::strerror(errno));
      close(slot, true);
      return;
    }
    slot.writing = writing;
  }
  file(slot);
}

// Files a connection that entered a state, or entered it again, last in that
// state's queue.
void Loop::file(Slot& slot) {
  const Connection& c = slot.connection;
  if (slot.filed && slot.state == c.state() && slot.entries == c.entries()) return;
  unfile(slot);
  Queue& queue = queues_[static_cast<int>(c.state())];
  slot.older = queue.tail;
  (queue.tail != nullptr ? queue.tail->newer : queue.head) = &slot;
  queue.tail = &slot;
  ++queue.size;
  share_.tally().inState[static_cast<int>(c.state())].store(queue.size, std::memory_order_relaxed);
  slot.filed = true;
  slot.state = c.state();
  slot.entries = c.entries();
}

void Loop::unfile(Slot& slot) {
  if (!slot.filed) return;
  Queue& queue = queues_[static_cast<int>(slot.state)];
  (slot.older != nullptr ? slot.older->newer : queue.head) = slot.newer;
  (slot.newer != nullptr ? slot.newer->older : queue.tail) = slot.older;
  slot.older = slot.newer = nullptr;
  --queue.size;
  share_.tally().inState[static_cast<int>(slot.state)].store(queue.size, std::memory_order_relaxed);
  slot.filed = false;
}

// The one place a connection ends: its descriptor closed, what it held given
// back and freed, its entry free for the next.
void Loop::close(Slot& slot, bool abort) {
  unfile(slot);
  const int fd = slot.connection.fd();
  if (abort) {
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(fd);
  Entry& entry = table_[slot.index];
  entry.slot = nullptr;
  ++entry.generation;
  entry.nextFree = freeEntry_;
  freeEntry_ = slot.index;
  --open_;
  delete &slot;
}

// Each connection whose input waits has one turn in a round, in the order
// they came to wait; one whose turn leaves more waits behind the others.
void Loop::takeTurns(std::size_t turns) {
  Queue& ready = queues_[static_cast<int>(State::Ready)];
  for (; turns > 0 && ready.head != nullptr; --turns)
    serve(*ready.head);
}

// The heads of the queues whose deadline has come: with a fixed time for
// each state, the first in is the first due.
void Loop::expire(Clock::time_point now) {
  for (int state = 0; state < Connection::states; ++state) {
    const Clock::duration timeout = Connection::timeout(static_cast<State>(state));
    if (timeout == Clock::duration::zero()) continue;
    Queue& queue = queues_[state];
    while (queue.head != nullptr && now - queue.head->connection.since() >= timeout) {
      Slot& slot = *queue.head;
      const Want want = slot.connection.due(now);
      // An idle connection is closed at its deadline, the others reset: a
      // close either way, by the rule of the state it was in.
      if (want == Want::Close || want == Want::Abort)
        count(share_.tally().closed[ruleOf(static_cast<State>(state))]);
      apply(slot, want);
    }
  }
  // What the connections gave back lies free in the allocator's heaps, in
  // pieces: handed back, it no longer counts as the process's own. This is
  // the one place the program hands memory back; blocks of 256 KiB or more
  // are mapped for themselves and go back as they are released. The trim
  // holds each heap's lock while it walks it, a stall of the other loops'
  // allocations that comes at most once for each MiB given back.
  if (shared_.budget->trimDue()) malloc_trim(0);
}

// The connections waiting on the listening socket are taken, and then the
// socket is let go, so that new ones are refused at once; idle connections
// are closed, and answers being sent are the last of theirs. The others end
// after the request they are to carry, if it comes before the deadline.
void Loop::beginStop() {
  stopping_ = true;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, shared_.stop, nullptr);
  // The idle ones first: their descriptors may be what the queued need.
  Queue& idle = queues_[static_cast<int>(State::Idle)];
  while (idle.head != nullptr)
    close(*idle.head, false);
  acceptConnections(true);
  if (listening_) epoll_ctl(epoll_, EPOLL_CTL_DEL, shared_.listening, nullptr);
  listening_ = false;
  shared_.listeningLoops.fetch_sub(1);
  Queue& answering = queues_[static_cast<int>(State::Answering)];
  while (answering.head != nullptr)
    apply(*answering.head, answering.head->connection.stop());
}

void Loop::dispatch(std::uint64_t tag, Clock::time_point& deadline) {
  if (tag == listeningTag) {
    if (listening_) acceptConnections(false);
  } else if (tag == tickTag) {
    std::uint64_t expirations = 0;
    (void)!::read(tick_, &expirations, sizeof expirations);
    const Clock::time_point now = Clock::now();
    share_.tally().turned.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    expire(now);
  } else if (tag == stopTag) {
    if (!stopping_) {
      deadline = Clock::now() + stopDeadline;
      beginStop();
    }
  } else {
    const Entry& entry = table_[static_cast<std::uint32_t>(tag)];
    // Closed meanwhile, or its turn comes with the others'.
    if (entry.slot == nullptr || entry.generation != tag >> 32) return;
    if (entry.slot->connection.state() == State::Ready) return;
    serve(*entry.slot);
  }
}

void Loop::run() {
  share_.tally().turned.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  Clock::time_point deadline{};
  epoll_event events[256];
  while (!stopping_ || (open_ > 0 && Clock::now() < deadline)) {
    int timeout = -1;
    if (!listening_ && !stopping_) timeout = 10;
    if (stopping_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::max<long>(0, left + 1));
    }
    // Those that wait now have their turns after the events; one served by
    // an event and left waiting has had its turn in this round.
    const std::size_t waiting = queues_[static_cast<int>(State::Ready)].size;
    if (waiting > 0) timeout = 0;
    const int n = epoll_wait(epoll_, events, 256, timeout);
    for (int i = 0; i < n; ++i)
      dispatch(events[i].data.u64, deadline);
    takeTurns(waiting);
    if (!listening_ && !stopping_ && Clock::now() >= resumeAccepting_) {
      epoll_event again{EPOLLIN | EPOLLEXCLUSIVE, {}};
      again.data.u64 = listeningTag;
      listening_ = epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_.listening, &again) == 0;
    }
  }
  // The stop's deadline has passed: what is left ends now.
  for (Queue& queue : queues_) {
    while (queue.head != nullptr)
      close(*queue.head, true);
  }
  ::close(tick_);
  ::close(epoll_);
}
