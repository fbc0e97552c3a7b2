// What one event loop's connections did and are doing, for the status
// answer. Each count is written by its loop's thread alone and read by
// whichever loop answers a status request: relaxed atomics, which compile to
// plain loads and stores, so that counting costs a request what a plain
// counter would, and a loop's counts lie on cache lines of its own, so that
// no loop writes where another does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class alignas(64) Tally {
 public:
  using Count = std::atomic<std::uint64_t>;

  // The rules by which html.fcgi itself ends a connection, as html.fcgi(8)
  // names them.
  enum Rule : std::uint8_t {
    RequestDeadline,   // the first request, or the rest of one, came too late
    Pace,              // an answer was not taken at its pace
    IdleDeadline,      // no request for the idle time
    Reclaimed,         // closed for a new connection, out of file descriptors
    StrayRecords,      // too many records that carry no page
    ProtocolError,     // a malformed record
    FailedAllocation,  // the memory it needed could not be allocated
    OverBudget,        // what it sent or was not taking could not be held in the budget
  };
  static constexpr int rules = 8;
  // One for each of a connection's states (Connection::State).
  static constexpr int states = 7;

  // By the owning loop alone: no read-modify-write, which would lock the bus.
  static void add(Count& count, std::uint64_t n = 1) {
    count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  static std::uint64_t read(const Count& count) { return count.load(std::memory_order_relaxed); }

  Count accepted{0};  // connections taken from the listening socket
  Count answered{0};  // requests answered with the page
  Count refused{0};   // requests answered with FCGI_OVERLOADED
  Count closed[rules] = {};
  std::atomic<std::size_t> inState[states] = {};
  // When the loop last turned, on Clock, in nanoseconds: the watchdog's proof
  // that it still does.
  std::atomic<std::int64_t> turned{0};
};
