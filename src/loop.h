// html.fcgi's event loops: each, on a thread of its own, takes connections
// from the shared listening socket, waits on them with epoll, keeps each
// state's connections in the order they entered it, so that deadlines and
// the choice of one to close when descriptors run short both take a queue's
// head, and ends them all at the stop. A loop alone opens, closes and frees
// its connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "budget.h"
#include "connection.h"

// How long a stop waits for the requests being read or answered, so that the
// whole stop stays within a second even when a client has stopped reading.
constexpr auto stopDeadline = std::chrono::milliseconds(800);

// What the loops share: the listening socket and the stop.
struct Shared {
  int listening;
  bool tcp;
  int stop;  // an eventfd, readable once the program stops
  Budget* budget;
  long loops;  // how many there are
  // The loops that still take connections from the listening socket: it is
  // closed once none does.
  std::atomic<long> listeningLoops{0};
};

class Loop {
 public:
  // Ends the program when the loop cannot get its epoll or timer: every loop
  // is made before any runs.
  explicit Loop(Shared& shared);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Serves connections until the stop, and returns once they have ended.
  void run();
  // What its connections did and are doing, for the status answer and the
  // watchdog.
  const Tally& tally() const { return share_.tally(); }

 private:
  struct Slot;
  // The connections of one state, from the one that entered it first.
  struct Queue {
    Slot* head = nullptr;
    Slot* tail = nullptr;
    std::size_t size = 0;
  };
  // Where epoll's tag of a connection leads: its slot while it is open. A
  // closed connection's entry counts one generation more, so that an event
  // for it still at hand is known for what it is, and goes to a list of
  // free entries held in the entries themselves: a close allocates nothing.
  struct Entry {
    Slot* slot = nullptr;
    std::uint32_t generation = 0;
    std::uint32_t nextFree = 0;
  };

  void dispatch(std::uint64_t tag, Clock::time_point& deadline);
  void acceptConnections(bool draining);
  bool adopt(int fd);
  bool waiting() const;
  bool reclaim(Clock::time_point now);
  void acceptFailed(int error);
  void serve(Slot& slot);
  void apply(Slot& slot, Connection::Want want);
  void close(Slot& slot, bool abort);
  void file(Slot& slot);
  void unfile(Slot& slot);
  void takeTurns(std::size_t turns);
  void expire(Clock::time_point now);
  void beginStop();
  void count(Tally::Count& count) { Tally::add(count); }

  Shared& shared_;
  Share share_;
  int epoll_ = -1;
  int tick_ = -1;
  bool stopping_ = false;
  bool listening_ = false;
  Clock::time_point resumeAccepting_{};
  std::vector<Entry> table_;
  std::uint32_t freeEntry_;
  std::size_t open_ = 0;
  Queue queues_[Connection::states];
  std::unique_ptr<Buffers> buffers_ = std::make_unique<Buffers>();
};
