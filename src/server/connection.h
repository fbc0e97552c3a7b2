// One connection of html.fcgi, FastCGI's or HTTP's by its codec: one state
// at a time, with the one deadline that state has. It reads and writes its
// own socket and says what it wants next; the event loop that owns it waits
// for that and alone closes it. Its state changes in one place, enter(),
// which files it last in its loop's queue of that state's timer.
//
// state      waits for                            deadline, from entering it   then
// Fresh      its first request to begin           requestTimeout (5 s)         closed
// Idle       the next request                     idleTimeout (75 s)           closed
// Reading    the rest of its request              requestTimeout, from the     closed
//                                                 request's beginning
// Refused    the rest of a refused request        the same: the request's      closed
// Ready      its turn, for input read with the    none: the loop's next round
//            request before
// Answering  the peer to take its answer          paceWindow (5 s)             closed unless
// Finishing  the same, then its close             paceWindow                   minTaken was taken:
//                                                                              then again
// Between requests, a piece of input (a record, a head) that has begun and
// is not whole, and replies to records that the socket has not taken, are
// on a timer of their own beside Idle's, requestTimeout from their start:
// the idle clock goes on meanwhile, as it does for records that carry no
// request.
//
// What moves it, at the end of each turn (the socket readable, or its turn
// when Ready) and each write: what waits unsent that holds an answer makes
// it Answering; else pipelined input makes it Ready; else the codec says: a
// request begun, Reading; one refused, Refused; none, Fresh until a request
// has ended on it, then Idle. Replies waiting change no state: a request's
// clock goes on. A state is entered anew, its clock with it, when it changes
// or a request ends, but for Reading to Refused, which keeps the request's
// clock; Ready at every turn, so that its next turn comes after the others'.
// A request that does not keep its connection, or any once the program
// stops, is its last: once it has ended, the connection is Finishing while
// the socket has not taken what it has for it, then closed; a refused last
// one, whose rest is still coming, is told the end at once (SHUT_WR) and
// stays Refused while the rest is read and dropped, so that the close, with
// unread bytes, does not reset the connection before the peer has read its
// answer. The peer's end
// closes it; a malformed record, too many records that carry no page, or
// input or replies the budget cannot hold close it at once, by their rule.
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
  // The time a piece of input between requests may take.
  static Clock::duration pieceTimeout();

  // A connection just accepted, on TCP or a unix socket, read and answered
  // by codec, Fresh, filed in queues.
  Connection(int fd, bool tcp, Codec& codec, Share& share, Queues& queues, Clock::time_point now);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Gives back what it holds and leaves its queue; the descriptor is the
  // loop's to close.
  ~Connection();

  int fd() const { return fd_; }
  // The bytes the socket still holds for its peer.
  int queued() const;
  State state() const { return state_; }
  // When it entered its state; when its piece between requests began, if
  // it has one.
  Clock::time_point since() const { return since_; }
  bool inPiece() const { return inPiece_; }
  Clock::time_point pieceSince() const { return pieceSince_; }
  // True while bytes wait for the socket to take them: it is not read then.
  bool writing() const { return !unsent_.empty(); }

  // A turn: reads the socket once, or when Ready takes the input read
  // earlier, and answers at most one request, so that one peer cannot hold
  // its loop for the others.
  Want readable(Buffers& buffers);
  // The socket is writable: sends what waits.
  Want writable();
  // Its state's deadline, or its piece's, has come.
  Want due(Clock::time_point now);
  // The program stops: the request it carries, or its first, is its last;
  // one between requests ends at once.
  Want stop();

 private:
  friend class Queues;

  void answer(Buffers& buffers, Out& out, char*& start);
  Want send(const char* start, const Out& out, bool answered, bool ended);
  Want endNow(const char* start, const Out& out, Tally::Rule rule);
  bool done() const;
  State between() const;
  Want settle(bool ended);
  void enter(State state, Clock::time_point now = Clock::now());
  void relabel(State state);
  void piece(bool has);
  std::size_t sendNow(const char* data, std::size_t size, bool& failed);

  int fd_;
  bool tcp_;
  Share& share_;
  Queues& queues_;
  Codec& codec_;
  State state_ = State::Fresh;
  Clock::time_point since_;
  // Its place in its timers' queues: its state's, and its piece's.
  struct Place {
    Connection* older = nullptr;
    Connection* newer = nullptr;
  };
  Place place_, piecePlace_;
  bool inPiece_ = false;
  Clock::time_point pieceSince_{};
  std::size_t granted_ = 0;  // an answer's room taken, in no buffer yet
  bool carried_ = false;     // a request has ended on it
  bool last_ = false;        // the request it carries, or its next, is its last
  bool answering_ = false;   // what waits unsent holds an answer, or its refusal
  bool shut_ = false;        // its last answer has gone, and its peer is told so
  Buffer<char> pending_;     // input read with an answered request, for the next turns
  std::size_t pendingAt_ = 0;
  Buffer<char> unsent_;  // what the socket has not taken yet, from unsentAt_
  std::size_t unsentAt_ = 0;
  // The pace, since the window began: what went to the socket, and what its
  // queue held then.
  std::size_t handed_ = 0;
  int queuedAtStart_ = 0;
};

// One loop's connections by timer, each timer's in the order they went on
// it: with one deadline for each timer, the first due of a timer is its
// queue's head. A state has its timer, but Reading and Refused share the
// request's; pieces between requests have one of their own. The count of
// each state goes to the loop's tally as it changes.
class Queues {
 public:
  enum Timer : std::uint8_t { Fresh, Idle, Request, Ready, Answering, Finishing, Piece };
  static constexpr int timers = 7;
  static Timer of(Connection::State state);
  // The time a connection may stay on timer; zero for none.
  static Clock::duration timeout(Timer timer);

  explicit Queues(Tally& tally) : tally_(tally) {}
  Queues(const Queues&) = delete;
  Queues& operator=(const Queues&) = delete;

  Connection* head(Timer timer) const { return queues_[timer].head; }
  std::size_t size(Timer timer) const { return queues_[timer].size; }

 private:
  friend class Connection;
  struct Queue {
    Connection* head = nullptr;
    Connection* tail = nullptr;
    std::size_t size = 0;
  };

  static Connection::Place& placeOf(Connection& c, Timer timer) {
    return timer == Piece ? c.piecePlace_ : c.place_;
  }
  // Last in timer's queue, or out of it.
  void file(Connection& c, Timer timer);
  void unfile(Connection& c, Timer timer);
  void count(Connection::State state, long change);

  Queue queues_[timers];
  std::size_t counts_[Connection::states] = {};
  Tally& tally_;
};
