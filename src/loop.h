// html.fcgi's event loops: each, on a thread of its own, takes connections
// from the shared listening socket, waits on them with epoll, closes those
// that stall and ends them all at the stop.
#pragma once

#include <atomic>
#include <chrono>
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
  std::atomic<long> listeningLoops{0};
};

class Loop {
 public:
  // Ends the program when the loop cannot get its epoll or timer.
  explicit Loop(Shared& shared);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Serves connections until the stop, and returns once they have ended.
  void run();

 private:
  struct Slot;

  void acceptConnections();
  bool reclaim();
  void acceptFailed(int error);
  void serve(Slot& slot, bool stop = false);
  void apply(Slot& slot, Connection::Want next);
  void unlist(Slot& slot);
  void close(Slot& slot);
  void takeTurns();
  void sweep(Clock::time_point now);
  void beginStop();

  Shared& shared_;
  int epoll_ = -1;
  int sweepTimer_ = -1;
  bool stopping_ = false;
  bool listening_ = false;
  Clock::time_point resumeAccepting_{};
  std::vector<std::unique_ptr<Slot>> connections_;
  // Closed while events for them may still be at hand: freed after those.
  std::vector<std::unique_ptr<Slot>> closed_;
  // The reclaimable connections, from the one idle longest to the newest.
  Slot* oldest_ = nullptr;
  Slot* newest_ = nullptr;
  // The connections whose input read earlier waits for a turn, and those
  // taking theirs.
  std::vector<Slot*> ready_, turns_;
  std::unique_ptr<Buffers> buffers_ = std::make_unique<Buffers>();
};
