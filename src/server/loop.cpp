#include "loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <string>
#include <variant>

#include "listen.h"
#include "records.h"
#include "say.h"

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

// The tags of the descriptors that are not connections, in epoll's data:
// the listening sockets' are listeningTag less their index.
constexpr std::uint64_t stopTag = ~std::uint64_t{0}, tickTag = stopTag - 1, wakeTag = stopTag - 2,
                        listeningTag = stopTag - 3, lowestTag = listeningTag - 15;
constexpr std::uint32_t noEntry = ~std::uint32_t{0};
constexpr Clock::rep none = std::numeric_limits<Clock::rep>::max();

static_assert(Tally::states == Connection::states, "a count for each state");

std::uint64_t tagOf(std::uint32_t index, std::uint32_t generation) {
  return std::uint64_t{generation} << 32 | index;
}

Said cannotTake("cannot take a connection"),
    idleClosed("out of file descriptors: closing the connections idle longest"),
    slowClosed("out of file descriptors: closing the requests arriving slowest"),
    outOfMemory("out of memory: a connection was closed"),
    notTaken("out of memory: a connection was not taken"),
    unwatched("cannot watch a connection, closed it");

}  // namespace

// The codec of a connection, its listener's, made before the connection that
// reads with it.
struct Codecs {
  Codecs(Share& share, Protocol protocol, http::Peer peer, const http::Context& context) {
    if (protocol == Protocol::Http) {
      codec.emplace<http::Reader>(share, peer, context);
    } else {
      codec.emplace<records::Reader>(share);
    }
  }

  Codec& get() {
    if (auto* records = std::get_if<records::Reader>(&codec)) return *records;
    return std::get<http::Reader>(codec);
  }

  // std::monostate first: the codecs are made in place, never moved.
  std::variant<std::monostate, records::Reader, http::Reader> codec;
};

// A connection, its codec and its place in the loop's table.
struct Loop::Slot : Codecs, Connection {
  Slot(int fd, const Listener& listener, http::Peer peer, const http::Context& context,
       Share& share, Queues& queues, std::uint32_t index)
      : Codecs(share, listener.protocol, peer, context),
        Connection(fd, listener.tcp, get(), share, queues, Clock::now()),
        index(index) {}

  // What the queues hold is the slots' connections.
  static Slot& of(Connection& c) { return static_cast<Slot&>(c); }

  std::uint32_t index;
};

// A loop's slice of the budget: 64 KiB, or less where there are so many
// loops that the two slices each may keep unused would take more than a
// quarter of the budget from the others.
std::size_t sliceOf(const Shared& shared) {
  constexpr std::size_t most = std::size_t{64} << 10;
  return std::min(most, shared.budget->limit() / (8 * shared.count));
}

Loop::Loop(Shared& shared)
    : shared_(shared),
      share_(*shared.budget, sliceOf(shared)),
      queues_(share_.tally()),
      freeEntry_(noEntry) {
  for (std::atomic<Clock::rep>& since : oldest_.since)
    since.store(none, std::memory_order_relaxed);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  tick_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const auto watch = [this](int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event event{events, {}};
    event.data.u64 = tag;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
  };
  bool watched = epoll_ >= 0 && tick_ >= 0 && wake_ >= 0 &&
                 timerfd_settime(tick_, 0, &tickInterval, nullptr) == 0 &&
                 watch(shared_.stop, EPOLLIN, stopTag) && watch(tick_, EPOLLIN, tickTag) &&
                 watch(wake_, EPOLLIN, wakeTag);
  for (std::size_t i = 0; i < shared_.listeners.size() && watched; ++i)
    watched = watch(shared_.listeners[i].fd, EPOLLIN | EPOLLEXCLUSIVE, listeningTag - i);
  if (!watched) {
    fail(systemError, std::string("cannot start its event loops: ") + std::strerror(errno));
  }
  listening_ = true;
  if (accesslog::on()) {
    log_ = std::make_unique<accesslog::Lines>();
    context_.log = log_.get();
  }
  date();
}

// The Date of HTTP's answers, made again when a round finds the clock in
// another second (the tick alone, a second from the loop's start and not
// from the clock's, left it up to two seconds behind).
void Loop::date() {
  const std::time_t now = std::time(nullptr);
  if (now == second_) return;
  second_ = now;
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(context_.date, sizeof context_.date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  if (log_) log_->stamp();
}

// Takes connections from the listening sockets, or no more, for a while.
void Loop::listen(bool on) {
  for (std::size_t i = 0; i < shared_.listeners.size(); ++i) {
    epoll_event event{EPOLLIN | EPOLLEXCLUSIVE, {}};
    event.data.u64 = listeningTag - i;
    epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, shared_.listeners[i].fd, &event);
  }
  listening_ = on;
}

Loop::~Loop() {
  ::close(wake_);
  ::close(tick_);
  ::close(epoll_);
}

// This loop takes no connection for 10 ms: out of file descriptors or memory
// for a moment, or while another loop makes room.
void Loop::pauseAccepting() {
  listen(false);
  resumeAccepting_ = Clock::now() + 10ms;
}

// True when a connection waits on the listening socket. accept4 says that
// the process has no descriptor left before it looks.
bool Loop::waiting(std::size_t listener) const {
  pollfd listening{shared_.listeners[listener].fd, POLLIN, 0};
  return poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
}

// What waits on each listening socket.
void Loop::acceptAll(bool draining) {
  for (std::size_t i = 0; i < shared_.listeners.size(); ++i)
    acceptConnections(i, draining);
}

void Loop::acceptConnections(std::size_t listener, bool draining) {
  const Listener& from = shared_.listeners[listener];
  for (int i = 0; i < (draining ? drainLimit : acceptBatch); ++i) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd =
        accept4(from.fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
        case ENFILE: {
          if (!waiting(listener)) return;
          const Reclaimed made = reclaim(Clock::now(), draining);
          if (made == Reclaimed::One) continue;
          if (made == Reclaimed::Asked) {
            pauseAccepting();
            return;
          }
          break;
        }
        default: break;
      }
      cannotTake.say(std::strerror(error));
      if (!draining) pauseAccepting();
      return;
    }
    if (from.tcp) {
      if (from.protocol == Protocol::FastCgi && !peerAllowed(peer)) {
        ::close(fd);
        continue;
      }
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    adopt(fd, from, peer);
  }
}

// A new connection, Fresh, in a slot of its own; its descriptor closed, and
// the reason said, when it cannot have one.
void Loop::adopt(int fd, const Listener& listener, const sockaddr_storage& peer) {
  Slot* slot = nullptr;
  try {
    if (freeEntry_ == noEntry) {
      table_.push_back(Entry{nullptr, 0, noEntry});
      freeEntry_ = static_cast<std::uint32_t>(table_.size() - 1);
    }
    http::Peer who;
    if (listener.protocol == Protocol::Http) {
      who.status = statusAllowed(peer);
      if (log_) who.who = accesslog::peerOf(peer);
    }
    slot = new Slot(fd, listener, who, context_, share_, queues_, freeEntry_);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    Tally::add(share_.tally().closed[Tally::FailedAllocation]);
    notTaken.say();
    return;
  }
  Entry& entry = table_[freeEntry_];
  freeEntry_ = entry.nextFree;
  entry.slot = slot;
  ++open_;
  Tally::add(share_.tally().accepted);
  epoll_event event{EPOLLIN, {}};
  event.data.u64 = tagOf(slot->index, entry.generation);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    unwatched.say(std::strerror(errno));
    close(*slot, std::nullopt);
    return;
  }
  if (stopping_) apply(*slot, slot->stop(), false);
}

// The head of this loop's connections of a kind: the one of that kind that
// has been so longest.
Connection* Loop::oldest(Kind kind) const {
  if (kind == IdleOnes) return queues_.head(Queues::Idle);
  if (kind == FreshOnes) return queues_.head(Queues::Fresh);
  return queues_.head(Queues::Request);
}

// Since when the first connection of each kind has been so, for the other
// loops' reclaim: written at each round's end, a relaxed store to a line of
// the loop's own.
void Loop::publish() {
  for (int kind = 0; kind < kinds; ++kind) {
    // A loop that stops makes room for its own alone.
    const Connection* const head = stopping_ ? nullptr : oldest(static_cast<Kind>(kind));
    const Clock::rep since = head != nullptr ? head->since().time_since_epoch().count() : none;
    if (oldest_.since[kind].load(std::memory_order_relaxed) != since)
      oldest_.since[kind].store(since, std::memory_order_relaxed);
  }
}

// Out of file descriptors with a connection waiting: the connection of all
// the loops' that may go makes room, as nginx reuses its idle ones, so that
// peers that only hold connections cannot keep a new one out. The kinds go
// in their order: the one idle longest, then the one open longest with
// nothing read yet, each once past reclaimAfter; with none of those, the one
// whose request has been arriving longest, once past slowRequest: web
// servers send a request at once, and peers that send theirs by drops would
// otherwise hold every descriptor for as long as their deadline allows, and
// then again from the backlog. This loop closes its own; another loop's is
// closed by that loop, asked, which then takes the connection waiting. At
// the stop, when every loop drains, a loop closes its own alone.
Loop::Reclaimed Loop::reclaim(Clock::time_point now, bool ownAlone) {
  const Clock::rep at = now.time_since_epoch().count();
  for (int kind = 0; kind < kinds; ++kind) {
    const Clock::rep after =
        Clock::duration(kind == SlowOnes ? Clock::duration(slowRequest) : reclaimAfter).count();
    // This loop's own first; if none of its may go after all (each one read
    // carried a request), another loop's of the same kind.
    for (bool others = false;; others = true) {
      Loop* chosen = nullptr;
      Clock::rep since = none;
      for (Loop* loop : shared_.loops) {
        // This loop's own as they are, the others' as they published them.
        const Connection* const own = loop == this ? oldest(static_cast<Kind>(kind)) : nullptr;
        const Clock::rep its = loop != this
                                   ? loop->oldest_.since[kind].load(std::memory_order_relaxed)
                               : own != nullptr ? own->since().time_since_epoch().count()
                                                : none;
        if (its < since && (loop == this ? !others : !ownAlone)) {
          since = its;
          chosen = loop;
        }
      }
      if (chosen == nullptr || at - since < after) break;
      if (chosen != this) {
        const std::uint64_t one = 1;
        (void)!::write(chosen->wake_, &one, sizeof one);
        return Reclaimed::Asked;
      }
      if (reclaimOwn(static_cast<Kind>(kind), now)) return Reclaimed::One;
    }
  }
  return Reclaimed::None;
}

// Closes this loop's connection of kind that has been so longest, past the
// time after which it may go. An idle or fresh one is read first, since
// what it sent may be waiting: one that carries a request then is left, and
// the next looked at. False when none is left to close.
bool Loop::reclaimOwn(Kind kind, Clock::time_point now) {
  for (int tries = 0; tries < 64; ++tries) {
    Connection* const head = oldest(kind);
    if (head == nullptr || now - head->since() < (kind == SlowOnes ? slowRequest : reclaimAfter)) {
      return false;
    }
    if (kind == SlowOnes) {
      slowClosed.say();
      close(Slot::of(*head), Tally::Reclaimed);
      return true;
    }
    const std::size_t open = open_;
    const Clock::time_point since = head->since();
    serve(Slot::of(*head));
    if (open_ < open) return true;
    if (oldest(kind) != head || head->since() != since) continue;
    idleClosed.say();
    close(Slot::of(*head), Tally::Reclaimed);
    return true;
  }
  return false;
}

// One turn of a connection; a failed allocation ends that connection alone.
void Loop::serve(Slot& slot) {
  const bool wasWriting = slot.writing();
  try {
    apply(slot, wasWriting ? slot.writable() : slot.readable(*buffers_), wasWriting);
  } catch (const std::bad_alloc&) {
    outOfMemory.say();
    close(slot, Tally::FailedAllocation);
  }
}

// Waits for what the connection asks for next: epoll watches its socket for
// writing exactly while it has bytes waiting.
void Loop::apply(Slot& slot, Want want, bool wasWriting) {
  if (want.what == Want::Close) {
    close(slot, want.rule);
    return;
  }
  const bool writing = want.what == Want::Write;
  if (writing == wasWriting) return;
  epoll_event event{writing ? EPOLLOUT : EPOLLIN, {}};
  event.data.u64 = tagOf(slot.index, table_[slot.index].generation);
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.fd(), &event) != 0) {
    unwatched.say(std::strerror(errno));
    close(slot, std::nullopt, true);
  }
}

// The one place a connection ends: counted by the rule that ends it, if
// any; its descriptor closed, with what the socket still holds for the peer
// dropped when it ends by a rule, or when drop says so (a TCP peer is sent a
// reset then, else the close it gets between requests), so that nothing
// more goes to a peer given up on; what it held given back and freed; its
// entry free for the next.
void Loop::close(Slot& slot, std::optional<Tally::Rule> rule, bool drop) {
  if (rule) Tally::add(share_.tally().closed[*rule]);
  const int fd = slot.fd();
  if ((drop || rule) && slot.queued() > 0) {
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  Entry& entry = table_[slot.index];
  entry.slot = nullptr;
  ++entry.generation;
  entry.nextFree = freeEntry_;
  freeEntry_ = slot.index;
  --open_;
  delete &slot;
  ::close(fd);
}

// Each connection whose input waits has one turn in a round, in the order
// they came to wait; one whose turn leaves more waits behind the others.
void Loop::takeTurns(std::size_t turns) {
  for (; turns > 0 && queues_.head(Queues::Ready) != nullptr; --turns)
    serve(Slot::of(*queues_.head(Queues::Ready)));
}

// The heads of the timers' queues whose deadline has come: with a fixed
// time for each timer, the first on it is the first due.
void Loop::expire(Clock::time_point now) {
  for (int t = 0; t < Queues::timers; ++t) {
    const auto timer = static_cast<Queues::Timer>(t);
    const Clock::duration timeout = Queues::timeout(timer);
    if (timeout == Clock::duration::zero()) continue;
    while (Connection* head = queues_.head(timer)) {
      const Clock::time_point since = timer == Queues::Piece ? head->pieceSince() : head->since();
      if (now - since < timeout) break;
      const bool wasWriting = head->writing();
      apply(Slot::of(*head), head->due(now), wasWriting);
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

// Every connection is told: those between requests end at once (their
// descriptors may be what the queued need), the others after the request
// they carry, or their first if it comes before the deadline. Then the
// connections waiting on the listening socket are taken, and the socket is
// let go, so that new ones are refused at once.
void Loop::beginStop() {
  stopping_ = true;
  publish();
  epoll_ctl(epoll_, EPOLL_CTL_DEL, shared_.stop, nullptr);
  for (std::size_t i = 0; i < table_.size(); ++i) {
    if (Slot* slot = table_[i].slot) {
      const bool wasWriting = slot->writing();
      apply(*slot, slot->stop(), wasWriting);
    }
  }
  acceptAll(true);
  if (listening_) listen(false);
  shared_.listeningLoops.fetch_sub(1);
}

void Loop::dispatch(std::uint64_t tag, Clock::time_point& deadline) {
  if (tag <= listeningTag && tag >= lowestTag) {
    if (listening_) acceptConnections(listeningTag - tag, false);
  } else if (tag == tickTag) {
    std::uint64_t expirations = 0;
    (void)!::read(tick_, &expirations, sizeof expirations);
    const Clock::time_point now = Clock::now();
    share_.tally().turned.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    date();
    expire(now);
  } else if (tag == wakeTag) {
    // Asked to make room: the connection waiting, if it still is, is taken
    // as any is, which closes the one that may go first.
    std::uint64_t asked = 0;
    (void)!::read(wake_, &asked, sizeof asked);
    if (!stopping_) acceptAll(false);
  } else if (tag == stopTag) {
    if (!stopping_) {
      deadline = Clock::now() + stopDeadline;
      beginStop();
    }
  } else {
    const Entry& entry = table_[static_cast<std::uint32_t>(tag)];
    // Closed meanwhile, or its turn comes with the others'.
    if (entry.slot == nullptr || entry.generation != tag >> 32) return;
    if (entry.slot->state() == State::Ready) return;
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
    const std::size_t waiting = queues_.size(Queues::Ready);
    if (waiting > 0) timeout = 0;
    const int n = epoll_wait(epoll_, events, 256, timeout);
    if (n > 0) date();
    for (int i = 0; i < n; ++i)
      dispatch(events[i].data.u64, deadline);
    takeTurns(waiting);
    publish();
    if (log_) log_->flush();
    if (!listening_ && !stopping_ && Clock::now() >= resumeAccepting_) listen(true);
  }
  // The stop's deadline has passed: what is left ends now.
  for (std::size_t i = 0; i < table_.size(); ++i) {
    if (Slot* slot = table_[i].slot) close(*slot, std::nullopt, true);
  }
  if (log_) log_->flush();
}
