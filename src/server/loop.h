// html.fcgi's event loops: each, on a thread of its own, takes connections
// from the shared listening socket, waits on them with epoll, keeps each
// state's connections in the order they entered it, so that deadlines and
// the choice of one to close when descriptors run short both take a queue's
// head, and ends them all at the stop. A loop alone opens, closes and frees
// its connections; out of descriptors, a loop whose own connections may not
// go asks the loop whose connection may.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "accesslog.h"
#include "budget.h"
#include "connection.h"
#include "http.h"
#include "listen.h"

// How long a stop waits for the requests being read or answered, so that the
// whole stop stays within a second even when a client has stopped reading.
constexpr auto stopDeadline = std::chrono::milliseconds(800);

class Loop;

// What the loops share: the listening sockets, the stop and each other.
struct Shared {
  std::vector<Listener> listeners;
  int stop;  // an eventfd, readable once the program stops
  Budget* budget;
  std::size_t count;         // how many loops there are
  std::vector<Loop*> loops;  // all of them, set before any runs
  // The loops that still take connections from the listening sockets: they
  // are closed once none does.
  std::atomic<long> listeningLoops{0};
};

class Loop {
 public:
  // Ends the program when the loop cannot get its epoll, timer or eventfd:
  // every loop is made before any runs.
  explicit Loop(Shared& shared);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();
  // Serves connections until the stop, and returns once they have ended.
  void run();
  // What its connections did and are doing, for the status answer and the
  // watchdog.
  const Tally& tally() const { return share_.tally(); }

 private:
  struct Slot;
  // Where epoll's tag of a connection leads: its slot while it is open. A
  // closed connection's entry counts one generation more, so that an event
  // for it still at hand is known for what it is, and goes to a list of
  // free entries held in the entries themselves: a close allocates nothing.
  struct Entry {
    Slot* slot = nullptr;
    std::uint32_t generation = 0;
    std::uint32_t nextFree = 0;
  };
  // The connections that may be closed for a new one when descriptors run
  // short, of each kind in the order they may go: since when the first of
  // each has been so, on Clock, for the other loops to read.
  enum Kind { IdleOnes, FreshOnes, SlowOnes, kinds };
  enum class Reclaimed { One, Asked, None };

  void dispatch(std::uint64_t tag, Clock::time_point& deadline);
  void acceptConnections(std::size_t listener, bool draining);
  void acceptAll(bool draining);
  void adopt(int fd, const Listener& listener, const sockaddr_storage& peer);
  bool waiting(std::size_t listener) const;
  void listen(bool on);
  void date();
  void publish();
  Connection* oldest(Kind kind) const;
  Reclaimed reclaim(Clock::time_point now, bool ownAlone);
  bool reclaimOwn(Kind kind, Clock::time_point now);
  void pauseAccepting();
  void serve(Slot& slot);
  void apply(Slot& slot, Connection::Want want, bool wasWriting);
  void close(Slot& slot, std::optional<Tally::Rule> rule, bool drop = false);
  void takeTurns(std::size_t turns);
  void expire(Clock::time_point now);
  void beginStop();

  Shared& shared_;
  Share share_;
  Queues queues_;
  int epoll_ = -1;
  int tick_ = -1;
  int wake_ = -1;  // an eventfd: another loop asks this one to make room
  bool stopping_ = false;
  bool listening_ = false;
  // The Date of HTTP's answers, of the second it was taken in (second_),
  // and the access log's lines.
  http::Context context_;
  std::time_t second_ = 0;
  std::unique_ptr<accesslog::Lines> log_;
  Clock::time_point resumeAccepting_{};
  std::vector<Entry> table_;
  std::uint32_t freeEntry_;
  std::size_t open_ = 0;
  std::unique_ptr<Buffers> buffers_ = std::make_unique<Buffers>();
  struct alignas(64) Oldest {
    std::atomic<Clock::rep> since[kinds];
  } oldest_;
};
