// One FastCGI connection of html.fcgi: one state at a time, with the one
// deadline that state has. It reads and writes its own socket and says what
// it wants next; the event loop that owns it waits for that and alone closes
// it. Its state changes in one place, enter(), which files it last in its
// loop's queue of that state.
//
// state      waits for                            deadline, from entering it   then
// Fresh      its first request to begin           requestTimeout (5 s)         closed
// Idle       the next request                     idleTimeout (75 s)           closed
// Reading    the rest of its request; between     requestTimeout               closed
//            requests, the rest of a record, or
//            the socket to take replies
// Refused    the rest of a refused request        requestTimeout               closed
// Ready      its turn, for input read with the    none: the loop's next round
//            request before
// Answering  the peer to take its answer          paceWindow (5 s)             closed unless
// Finishing  the same, then its close             paceWindow                   minTaken was taken:
//                                                                              then again
//
// What moves it, at the end of each turn (the socket readable, or its turn
// when Ready) and each write: what waits unsent that holds an answer makes
// it Answering; else pipelined input makes it Ready; else the records say:
// a request begun, Reading; one refused, Refused; none, Fresh until a
// request has ended on it, then Idle, or Reading while a record is in
// pieces or replies to records wait for the socket. Replies waiting change
// no other state: a request's clock goes on. A state is entered anew, its
// clock with it, when it changes or a request ends; Ready at every turn, so
// that its next turn comes after the others'. Records that carry no request
// change nothing: the clock of Fresh or Idle goes on. A request without
// FCGI_KEEP_CONN, or any request once the program stops, is its last: once
// it has ended, the connection is Finishing while the socket has not taken
// what it has for it, then closed. The peer's end closes it; a malformed
// record, too many records that carry no page, or input or replies the
// budget cannot hold close it at once, by their rule.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "budget.h"
#include "codec.h"
#include "output.h"
#include "tally.h"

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
// a fixed size: the buffer that reads land in and the one answers and
// replies are gathered in. An answer that does not fit the latter is
// written in the connection's own, in room granted before.
struct Buffers {
  Buffers();

  Out* target = nullptr;   // where the answer being written goes
  Codec* codec = nullptr;  // in which it is written
  Response response;
  char input[64 * 1024];
  char answers[64 * 1024];

 private:
  static void gather(void* to, iovec* pieces, int count);
};

class Queues;

class Connection {
 public:
  enum class State : std::uint8_t { Fresh, Idle, Reading, Refused, Ready, Answering, Finishing };
  static constexpr int states = 7;

  // What the connection waits for next. A close ends it: by one of
  // html.fcgi's rules, which the loop counts, and with what the socket
  // still holds for the peer dropped (a TCP peer is sent a reset); or, with
  // no rule, as a connection ends, its peer gone or its last answer taken.
  struct Want {
    enum What : std::uint8_t { Read, Write, Close } what;
    std::optional<Tally::Rule> rule = std::nullopt;
  };

  // The time a connection may stay in state, from entering it; zero for none.
  static Clock::duration timeout(State state);

  // A connection just accepted, on TCP or a unix socket, read and answered
  // by codec, Fresh, filed in queues.
  Connection(int fd, bool tcp, Codec& codec, Share& share, Queues& queues, Clock::time_point now);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Gives back what it holds and leaves its queue; the descriptor is the
  // loop's to close.
  ~Connection();

  int fd() const { return fd_; }
  State state() const { return state_; }
  // When it entered its state.
  Clock::time_point since() const { return since_; }
  // True while bytes wait for the socket to take them: it is not read then.
  bool writing() const { return !unsent_.empty(); }

  // A turn: reads the socket once, or when Ready takes the input read
  // earlier, and answers at most one request, so that one peer cannot hold
  // its loop for the others.
  Want readable(Buffers& buffers);
  // The socket is writable: sends what waits.
  Want writable();
  // Its state's deadline has come.
  Want due(Clock::time_point now);
  // The program stops: the request it carries, or its first, is its last;
  // one between requests ends at once.
  Want stop();

 private:
  friend class Queues;

  std::size_t answer(Buffers& buffers, Out& out, char*& start);
  Want send(const char* start, const Out& out, std::size_t room, bool answered, bool ended);
  Want endNow(const char* start, const Out& out, std::size_t room, Tally::Rule rule);
  bool done() const;
  State between() const;
  Want settle(bool ended);
  void enter(State state, Clock::time_point now = Clock::now());
  std::size_t sendNow(const char* data, std::size_t size, bool& failed);
  int queued() const;

  int fd_;
  bool tcp_;
  Share& share_;
  Queues& queues_;
  Codec& codec_;
  State state_ = State::Fresh;
  Clock::time_point since_;
  Connection* older_ = nullptr;  // in its state's queue
  Connection* newer_ = nullptr;
  bool carried_ = false;    // a request has ended on it
  bool last_ = false;       // the request it carries, or its next, is its last
  bool answering_ = false;  // what waits unsent holds an answer, or its refusal
  Buffer<char> pending_;    // input read with an answered request, for the next turns
  std::size_t pendingAt_ = 0;
  Buffer<char> unsent_;  // what the socket has not taken yet, from unsentAt_
  std::size_t unsentAt_ = 0;
  // The pace, since the window began: what went to the socket, and what its
  // queue held then.
  std::size_t handed_ = 0;
  int queuedAtStart_ = 0;
};

// One loop's connections by state, each state's in the order they entered
// it: with one deadline for each state, the first due of a state is its
// queue's head. The sizes go to the loop's tally as they change.
class Queues {
 public:
  explicit Queues(Tally& tally) : tally_(tally) {}
  Queues(const Queues&) = delete;
  Queues& operator=(const Queues&) = delete;

  Connection* head(Connection::State state) const { return of(state).head; }
  std::size_t size(Connection::State state) const { return of(state).size; }

 private:
  friend class Connection;
  struct Queue {
    Connection* head = nullptr;
    Connection* tail = nullptr;
    std::size_t size = 0;
  };

  const Queue& of(Connection::State state) const { return queues_[static_cast<int>(state)]; }
  // In or out of the queue of the state it is in: last in it, or where it stands.
  void file(Connection& c);
  void unfile(Connection& c);

  Queue queues_[Connection::states];
  Tally& tally_;
};
