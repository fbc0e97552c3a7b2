// One FastCGI connection of html.fcgi: one state at a time, with the one
// deadline that state has. It reads and writes its own socket and says what
// it wants next; the event loop that owns it waits for that, files it with
// the others of its state, and alone closes it.
//
// state      waits for                      deadline, from entering it   then
// Fresh      its first request to begin     requestTimeout (5 s)         closed
// Idle       the next request               idleTimeout (75 s)           closed
// Reading    the rest of its request        requestTimeout               closed
// Refused    the rest of a refused request  requestTimeout               closed
// Ready      its turn, for input read       none: the loop's next round
//            with the request before
// Answering  the peer to take its answer    paceWindow (5 s)             closed unless
// Finishing  the same, then its close       paceWindow                   minTaken was taken:
//                                                                        then again
//
// What moves it: a turn (the socket readable, or its turn when Ready) reads
// records; a request that begins makes it Reading, one refused Refused; a
// request answered makes it Answering while the socket has not taken the
// answer, else Ready when input waits, else Idle; a request aborted, or the
// last record of a refused one, makes it Idle. Records that carry no request
// change nothing: the clock of Fresh or Idle goes on. A request without
// FCGI_KEEP_CONN, or any request once the program stops, is its last:
// Finishing, or closed once its answer is sent. The peer's end, a malformed
// record or too many records that carry no page close it at once.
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

// What one event loop lends the connection it serves at the moment, both of
// a fixed size: the buffer that reads land in and the one answers are
// gathered in. An answer that does not fit the latter is written in the
// connection's own, in room granted before.
struct Buffers {
  Buffers();

  std::string answers;   // for one connection, sent in one write
  std::string* target;   // where the answer being written goes
  std::uint16_t id = 0;  // the request whose answer is being written
  Response response;
  char input[64 * 1024];

 private:
  static void gather(void* to, iovec* pieces, int count);
};

class Connection {
 public:
  enum class State : std::uint8_t { Fresh, Idle, Reading, Refused, Ready, Answering, Finishing };
  static constexpr int states = 7;
  // What the connection waits for next. Close ends it; Abort ends it with what
  // the socket still holds for the peer dropped, and a TCP peer told so with
  // a reset: a peer that outlived its deadline gets no more of it.
  enum class Want { Read, Write, Close, Abort };

  // The time a connection may stay in state, from entering it; zero for none.
  static Clock::duration timeout(State state);

  Connection(int fd, Share& share, Clock::time_point now)
      : fd_(fd), share_(share), reader_(share), since_(now) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Gives back what it holds; the descriptor is the loop's to close.
  ~Connection();

  int fd() const { return fd_; }
  State state() const { return state_; }
  // When it entered its state, and how many times it has entered one: a
  // state entered again counts anew, though the clock may read the same.
  Clock::time_point since() const { return since_; }
  std::uint32_t entries() const { return entries_; }
  // What it holds, all of it granted by its share.
  std::size_t held() const { return held_ + reader_.held(); }

  // A turn: reads the socket once, or when Ready takes the input read
  // earlier, and answers at most one request, so that one peer cannot hold
  // its loop for the others. When last, the request answered is its last.
  Want readable(Buffers& buffers, bool last);
  // The socket is writable: sends what waits.
  Want writable();
  // Its state's deadline has come.
  Want due(Clock::time_point now);
  // The program stops: idle, it ends at once; answering, after this answer;
  // otherwise after the request it is to carry, whose turn says last.
  Want stop();

 private:
  bool answer(Buffers& buffers, const records::Request& request);
  bool keepPending(std::string_view left);
  Want write(Buffers& buffers, bool closing, bool ended, bool last);
  Want flush();
  Want rest(bool ended, bool last);
  void enter(State state, Clock::time_point now = Clock::now());
  std::size_t sendNow(std::string_view data, bool& failed);
  int queued() const;

  int fd_;
  Share& share_;
  records::Reader reader_;
  State state_ = State::Fresh;
  Clock::time_point since_;
  std::uint32_t entries_ = 0;
  std::size_t held_ = 0;  // what pending_ and unsent_ hold
  std::string pending_;   // input read with an answered request, for the next turns
  std::size_t pendingAt_ = 0;
  std::string unsent_;  // what the socket has not taken yet, from unsentAt_
  std::size_t unsentAt_ = 0;
  // The pace of the answer in unsent_, since the state was entered: what
  // went to the socket, and what its queue held then.
  std::size_t handed_ = 0;
  int queuedAtStart_ = 0;
};
