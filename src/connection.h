// One FastCGI connection of html.fcgi: its records being read, the answers it
// has not taken yet, the memory it holds and the deadlines it must keep. It
// reads and writes its own socket; the event loop that owns it waits for
// what it asks for.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "budget.h"
#include "output.h"
#include "records.h"

// The clock of the deadlines: the kernel's monotonic time as of its last
// tick, to a few milliseconds, which every deadline here allows. A request
// reads it twice, and a precise reading costs several times as much.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// What one event loop lends the connection it serves at the moment: the
// buffer that reads land in and the answers being gathered.
struct Buffers {
  // The input buffer is written before it is read.
  // cppcheck-suppress uninitMemberVar
  Buffers() : response(gather, this) {}

  // Gives back the answers' memory when it grew far beyond the page's own.
  void trim();

  std::string answers;   // for one connection, sent in one write
  std::uint16_t id = 0;  // the request whose answer is being gathered
  Response response;
  char input[64 * 1024];

 private:
  static void gather(void* to, iovec* pieces, int count);
};

class Connection {
 public:
  // What the connection waits for next.
  enum class Want { Read, Write, Close };

  Connection(int fd, Budget& budget, Clock::time_point now)
      : fd_(fd), budget_(budget), requestSince_(now) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close();
  // Closes it with what the socket still holds dropped, and a TCP peer told
  // so with a reset: a peer that outlived its deadline gets no more of it.
  void abort();

  // The socket is readable, or input read earlier waits: one turn, which
  // reads the socket once and answers at most one request, so that one peer
  // cannot hold its loop for the others.
  Want readable(Buffers& buffers);
  // The socket is writable: sends what waits.
  Want writable() { return flush(); }
  // Input read earlier waits for a turn of its own.
  bool pending() const { return pendingAt_ < pending_.size(); }
  // Holds nothing a peer has begun: no part of a request, no answer, no
  // input waiting. Such connections are the ones closed first when file
  // descriptors run short.
  bool reclaimable() const { return !reader_.partial() && unsent_.empty() && !pending(); }
  // When the request it is reading began, while it reads one and has no
  // answer waiting; the zero time otherwise.
  Clock::time_point reading() const {
    return reader_.partial() && unsent_.empty() ? requestSince_ : Clock::time_point{};
  }
  // True when the connection has outlived its deadline by now: a request
  // begun and not complete, an answer taken too slowly, or no request at all
  // for too long.
  bool expired(Clock::time_point now);
  // The program stops: the connection ends after the request it holds, at
  // once when it holds none.
  Want stop(Buffers& buffers);

 private:
  Want take(Buffers& buffers, std::string_view bytes, bool fromPending);
  void answer(Buffers& buffers, const records::Request& request, std::size_t& taken);
  void keepPending(std::string_view left, bool fromPending);
  void limitMemory(std::string& replies);
  Want write(Buffers& buffers);
  Want flush();
  Want allSent();
  std::size_t sendNow(std::string_view data);
  bool tooSlow(Clock::time_point now);
  std::size_t held() const;
  void recharge();

  int fd_;
  Budget& budget_;
  std::size_t charged_ = 0;  // what budget_ counts for this connection
  records::Reader reader_;
  std::string pending_;  // input read with an answered request, for the next turns
  std::size_t pendingAt_ = 0;
  std::string unsent_;  // what the socket has not taken yet, from unsentAt_
  std::size_t unsentAt_ = 0;
  // The request being read began then (or the connection opened, for the
  // first one); zero between requests.
  Clock::time_point requestSince_;
  Clock::time_point idleSince_;    // holds no request since then; zero otherwise
  Clock::time_point answerSince_;  // the answer in unsent_ has waited since then
  std::size_t handed_ = 0;         // of it, to the socket since then
  int queuedAtStart_ = 0;          // bytes in the socket's queue then
  bool closing_ = false;           // ends once unsent_ is sent
  bool ending_ = false;            // the program stops: no request after this one
};
