#include "connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "frame.h"
#include "records.h"
#include "status.h"

namespace {

using std::chrono::seconds;
using State = Connection::State;
using Want = Connection::Want;

// A connection's first request must begin within this time of its opening,
// and a request come whole within it of its beginning: a peer that stalls is
// closed then. Web servers send a request at once, and nginx buffers a
// request's body before it passes the request on.
constexpr auto requestTimeout = seconds(5);

// A connection that carries no request for this long is closed. nginx closes
// the connections it keeps after 60 s without a request (its upstream
// keepalive_timeout): it goes first, so that it never sends a request on a
// connection that html.fcgi is just closing.
constexpr auto idleTimeout = seconds(75);

// An answer that does not fit the socket's buffer must be taken at a pace:
// in each window of paceWindow, minTaken of it, or the peer is closed and the
// answer's memory freed. A web server reads an answer at once (nginx buffers
// it, in memory or in a file), and one that passes it on unbuffered has it
// whole in the socket's buffer but for answers of queries far longer than
// web servers pass on. The socket's buffer always holds more than minTaken,
// so a window can always take it.
constexpr auto paceWindow = seconds(5);
constexpr std::size_t minTaken = std::size_t{64} * 1024;

// What the peer of a unix socket has taken shows only as the buffers it has
// emptied: the kernel frees one once all of it is read, so a peer seems to
// have taken up to one buffer less than it has. A buffer holds at most 32
// KiB beside a head of 4 KiB, and the kernel's bookkeeping of it.
constexpr std::size_t unixBuffer = std::size_t{37} * 1024;

static_assert(records::repliesBound <= sizeof(Buffers::answers) / 8,
              "the replies of a turn leave the loop's buffer room for an answer");
static_assert(Codec::ownBound <= sizeof(Buffers::answers) / 8, "and an answer of a codec's own");

}  // namespace

Clock::time_point Clock::now() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// The buffers are written before they are read.
// cppcheck-suppress uninitMemberVar
Buffers::Buffers() : response(gather, this) {}

void Buffers::gather(void* to, iovec* pieces, int count) {
  Buffers& buffers = *static_cast<Buffers*>(to);
  buffers.codec->body(*buffers.target, pieces, count);
}

Clock::duration Connection::timeout(State state) {
  switch (state) {
    case State::Fresh:
    case State::Reading:
    case State::Refused: return requestTimeout;
    case State::Idle: return idleTimeout;
    case State::Ready: return {};
    case State::Answering:
    case State::Finishing: return paceWindow;
  }
  return {};
}

Clock::duration Connection::pieceTimeout() {
  return requestTimeout;
}

Connection::Connection(int fd, bool tcp, Codec& codec, Share& share, Queues& queues,
                       Clock::time_point now)
    : fd_(fd),
      tcp_(tcp),
      share_(share),
      queues_(queues),
      codec_(codec),
      since_(now),
      pending_(share),
      unsent_(share) {
  queues_.file(*this, Queues::of(state_));
  queues_.count(state_, 1);
}

Connection::~Connection() {
  piece(false);
  queues_.unfile(*this, Queues::of(state_));
  queues_.count(state_, -1);
  share_.give(granted_);
}

// The one place a connection's state changes.
void Connection::enter(State state, Clock::time_point now) {
  queues_.unfile(*this, Queues::of(state_));
  queues_.count(state_, -1);
  state_ = state;
  since_ = now;
  queues_.file(*this, Queues::of(state_));
  queues_.count(state_, 1);
  if (state == State::Answering || state == State::Finishing) {
    handed_ = 0;
    queuedAtStart_ = queued();
  }
}

// A state on the same timer: its clock goes on.
void Connection::relabel(State state) {
  queues_.count(state_, -1);
  state_ = state;
  queues_.count(state_, 1);
}

// On or off the timer of a piece between requests.
void Connection::piece(bool has) {
  if (has == inPiece_) return;
  inPiece_ = has;
  if (has) {
    pieceSince_ = Clock::now();
    queues_.file(*this, Queues::Piece);
  } else {
    queues_.unfile(*this, Queues::Piece);
  }
}

Want Connection::readable(Buffers& buffers) {
  const bool fromPending = state_ == State::Ready;
  std::string_view bytes;
  if (fromPending) {
    bytes = {pending_.data() + pendingAt_, pending_.size() - pendingAt_};
  } else {
    ssize_t n = 0;
    do {
      n = ::read(fd_, buffers.input, sizeof buffers.input);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return {Want::Read};
    // The peer is gone, or has said it sends no more: a request it left
    // unfinished is given up.
    if (n <= 0) return {Want::Close};
    bytes = {buffers.input, static_cast<std::size_t>(n)};
  }
  char* start = buffers.answers;
  Out out{start, start + sizeof buffers.answers};
  bool ended = false;  // a request ended in this turn
  Next next = Next::More;
  while ((next = codec_.read(bytes, out)) == Next::Ended) {
    ended = carried_ = true;
    if (!codec_.request().keep) last_ = true;
    if (done()) break;
  }
  if (next == Next::Close) return endNow(start, out, codec_.closedFor());
  const bool answered = next == Next::Answer;
  if (answered) {
    answer(buffers, out, start);
    ended = carried_ = true;
    if (!codec_.request().keep) last_ = true;
    codec_.answered();
  }
  // What is left of the bytes waits for the next turns, unless the request
  // that ended was the last.
  if (done()) bytes = {};
  if (fromPending) {
    pendingAt_ = pending_.size() - bytes.size();
  } else if (!bytes.empty()) {
    if (!pending_.reserve(bytes.size())) return endNow(start, out, Tally::OverBudget);
    pending_.append(bytes.data(), bytes.size());
    pendingAt_ = 0;
  }
  if (pendingAt_ == pending_.size()) {
    pending_.release();
    pendingAt_ = 0;
  }
  return send(start, out, answered, ended);
}

// The answer the request asks for, or the codec's refusal when the share
// does not grant room for all of it beside the replies before it. The room
// is taken before the answer is written, so that writing it allocates
// nothing and what the socket does not take of it stays in it: the loop's
// buffer holds it where it fits, the room held meanwhile in granted_, else
// the connection's own, and out and start then move there with the replies.
void Connection::answer(Buffers& buffers, Out& out, char*& start) {
  const Request& request = codec_.request();
  Route route = request.route;
  if (route == Route::Page) route = status::asked(request);
  // The status and ping answers are made first, into a string of their own:
  // they are asked for seldom, and are a few KiB.
  std::string other;
  if (route == Route::Status || route == Route::Ping) other = status::answer(route, request);
  const auto written = static_cast<std::size_t>(out.at - start);
  std::size_t room = written + Codec::ownBound;
  if (route == Route::Page)
    room = written + codec_.answerBound(responseBound(request.query.size()));
  if (!other.empty()) room = written + codec_.answerBound(other.size());
  if (!share_.take(room)) {
    codec_.refuse(out, last_);
    Tally::add(share_.tally().refused);
    return;
  }
  granted_ = room;
  if (room > sizeof buffers.answers) {
    granted_ = 0;
    unsent_.reserveTaken(room);
    std::memcpy(unsent_.data(), start, written);
    start = unsent_.data();
    out = {start + written, start + room};
  }
  if (route == Route::Own) {
    codec_.own(out, last_);
    return;
  }
  char* const answerAt = out.at;
  codec_.begin(out, last_);
  if (route == Route::Page) {
    buffers.target = &out;
    buffers.codec = &codec_;
    respond(request.query, request.environment, buffers.response);
    Tally::add(share_.tally().answered);
  } else {
    const iovec piece{other.data(), other.size()};
    codec_.body(out, &piece, 1);
  }
  char* const begins = codec_.end(out, answerAt);
  // The replies before it, if any, end where the answer begins.
  if (begins != answerAt) start = begins;
}

// Sends what the turn wrote, from start to out, in one write when the socket
// takes it all. What it does not take waits in the connection's own buffer:
// in the room granted for the answer among it, or for replies alone in room
// the share grants, or the connection is closed.
Want Connection::send(const char* start, const Out& out, bool answered, bool ended) {
  const auto size = static_cast<std::size_t>(out.at - start);
  bool failed = false;
  const std::size_t sent = sendNow(start, size, failed);
  if (start == unsent_.data()) {
    unsent_.resize(size);
    unsentAt_ = sent;
  } else {
    const std::size_t left = failed ? 0 : size - sent;
    if (granted_ > 0) {
      // The rest of the answer stays in its room; the room beyond it goes
      // back. What the buffer takes of it is no longer granted_'s, whether
      // its allocation holds or fails.
      if (left > 0) {
        granted_ -= left;
        unsent_.reserveTaken(left);
      }
      share_.give(granted_);
      granted_ = 0;
    } else if (left > 0 && !unsent_.reserve(left)) {
      return {Want::Close, Tally::OverBudget};
    }
    if (left > 0) unsent_.append(start + sent, left);
    unsentAt_ = 0;
  }
  if (failed) return {Want::Close};
  if (unsentAt_ == unsent_.size()) {
    unsent_.release();
    unsentAt_ = 0;
  } else {
    answering_ = answered;
  }
  return settle(ended);
}

// A close by rule, at once: what the turn wrote goes as far as the socket
// takes it now.
Want Connection::endNow(const char* start, const Out& out, Tally::Rule rule) {
  bool failed = false;
  sendNow(start, static_cast<std::size_t>(out.at - start), failed);
  return {Want::Close, rule};
}

// What the socket takes of data now; failed when the peer is gone.
std::size_t Connection::sendNow(const char* data, std::size_t size, bool& failed) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      failed = true;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

Want Connection::writable() {
  bool failed = false;
  const std::size_t sent = sendNow(unsent_.data() + unsentAt_, unsent_.size() - unsentAt_, failed);
  if (failed) return {Want::Close};
  unsentAt_ += sent;
  handed_ += sent;
  if (unsentAt_ < unsent_.size()) return {Want::Write};
  unsent_.release();
  unsentAt_ = 0;
  return settle(false);
}

// Its last request has ended: nothing more is read.
bool Connection::done() const {
  return last_ && carried_ && codec_.phase() == Phase::Between;
}

// The state of a connection that holds no request.
State Connection::between() const {
  return carried_ ? State::Idle : State::Fresh;
}

// The state that what it holds makes it, entered anew when it changes or a
// request has ended; and what it waits for in it.
Want Connection::settle(bool ended) {
  State state = State::Idle;
  if (unsent_.empty()) answering_ = false;
  if (done()) {
    if (unsent_.empty()) return {Want::Close};
    state = State::Finishing;
  } else if (answering_) {
    state = State::Answering;
  } else if (unsent_.empty() && !pending_.empty()) {
    enter(State::Ready);
    return {Want::Read};
  } else {
    switch (codec_.phase()) {
      case Phase::Reading: state = State::Reading; break;
      case Phase::PassingOver: state = State::Refused; break;
      case Phase::Between: state = between(); break;
    }
    if (state == State::Refused && last_ && carried_ && unsent_.empty() && !shut_) {
      ::shutdown(fd_, SHUT_WR);
      shut_ = true;
    }
  }
  if (state == State::Refused && state_ == State::Reading && !ended) {
    relabel(state);
  } else if (state != state_ || ended) {
    enter(state);
  }
  piece(state == State::Idle && (codec_.inPiece() || !unsent_.empty()));
  return {unsent_.empty() ? Want::Read : Want::Write};
}

// What the peer took of the answer in the window is what went to the socket
// less what the socket's queue grew by.
Want Connection::due(Clock::time_point now) {
  if (inPiece_ && now - pieceSince_ >= pieceTimeout()) return {Want::Close, Tally::RequestDeadline};
  switch (state_) {
    case State::Idle:
      if (now - since_ < idleTimeout) return {unsent_.empty() ? Want::Read : Want::Write};
      return {Want::Close, Tally::IdleDeadline};
    case State::Ready: return {Want::Read};
    case State::Answering:
    case State::Finishing: break;
    default:
      if (now - since_ < timeout(state_)) return {unsent_.empty() ? Want::Read : Want::Write};
      return {Want::Close, Tally::RequestDeadline};
  }
  const long taken = static_cast<long>(handed_) + queuedAtStart_ - queued();
  const long slack = tcp_ ? 0 : static_cast<long>(unixBuffer);
  if (taken + slack < static_cast<long>(minTaken)) return {Want::Close, Tally::Pace};
  enter(state_, now);
  return {Want::Write};
}

Want Connection::stop() {
  // Told its end already: what it still sends needs no more reading.
  if (shut_) return {Want::Close};
  last_ = true;
  return settle(false);
}

int Connection::queued() const {
  int bytes = 0;
  if (ioctl(fd_, SIOCOUTQ, &bytes) != 0) bytes = 0;
  return bytes;
}

Queues::Timer Queues::of(Connection::State state) {
  switch (state) {
    case Connection::State::Fresh: return Fresh;
    case Connection::State::Idle: return Idle;
    case Connection::State::Reading:
    case Connection::State::Refused: return Request;
    case Connection::State::Ready: return Ready;
    case Connection::State::Answering: return Answering;
    case Connection::State::Finishing: return Finishing;
  }
  return Fresh;
}

Clock::duration Queues::timeout(Timer timer) {
  switch (timer) {
    case Fresh: return Connection::timeout(State::Fresh);
    case Idle: return Connection::timeout(State::Idle);
    case Request: return Connection::timeout(State::Reading);
    case Ready: return {};
    case Answering: return Connection::timeout(State::Answering);
    case Finishing: return Connection::timeout(State::Finishing);
    case Piece: return Connection::pieceTimeout();
  }
  return {};
}

void Queues::file(Connection& c, Timer timer) {
  Queue& queue = queues_[timer];
  Connection::Place& place = placeOf(c, timer);
  place.older = queue.tail;
  place.newer = nullptr;
  (queue.tail != nullptr ? placeOf(*queue.tail, timer).newer : queue.head) = &c;
  queue.tail = &c;
  ++queue.size;
}

void Queues::unfile(Connection& c, Timer timer) {
  Queue& queue = queues_[timer];
  Connection::Place& place = placeOf(c, timer);
  (place.older != nullptr ? placeOf(*place.older, timer).newer : queue.head) = place.newer;
  (place.newer != nullptr ? placeOf(*place.newer, timer).older : queue.tail) = place.older;
  place.older = place.newer = nullptr;
  --queue.size;
}

void Queues::count(Connection::State state, long change) {
  std::size_t& n = counts_[static_cast<int>(state)];
  n = static_cast<std::size_t>(static_cast<long>(n) + change);
  tally_.inState[static_cast<int>(state)].store(n, std::memory_order_relaxed);
}
