#include "connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "frame.h"
#include "status.h"

namespace {

using std::chrono::seconds;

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

// The loop's buffer for answers: the item page's is about 1.4 KiB, a query's
// echo up to six times the query.
constexpr std::size_t loopAnswers = std::size_t{64} * 1024;

}  // namespace

Clock::time_point Clock::now() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// The input buffer is written before it is read.
// cppcheck-suppress uninitMemberVar
Buffers::Buffers() : target(&answers), response(gather, this) {
  answers.reserve(loopAnswers);
}

void Buffers::gather(void* to, iovec* pieces, int count) {
  Buffers& buffers = *static_cast<Buffers*>(to);
  records::appendStdout(*buffers.target, buffers.id, pieces, count);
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

Connection::~Connection() {
  share_.release(pending_, held_);
  share_.release(unsent_, held_);
}

void Connection::enter(State state, Clock::time_point now) {
  state_ = state;
  since_ = now;
  ++entries_;
}

Connection::Want Connection::readable(Buffers& buffers, bool last) {
  const bool fromPending = state_ == State::Ready;
  std::string_view bytes;
  if (fromPending) {
    bytes = std::string_view(pending_).substr(pendingAt_);
  } else {
    ssize_t n = 0;
    do {
      n = ::read(fd_, buffers.input, sizeof buffers.input);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return Want::Read;
    // The peer is gone, or has said it sends no more: a request it left
    // unfinished is given up.
    if (n <= 0) return Want::Close;
    bytes = {buffers.input, static_cast<std::size_t>(n)};
  }
  std::string& out = buffers.answers;
  out.clear();
  buffers.target = &out;
  bool ended = false;  // a request ended in this turn
  records::Next next = records::Next::More;
  while ((next = reader_.read(bytes, out)) == records::Next::Ended)
    ended = true;
  bool closing = next == records::Next::Close;
  if (next == records::Next::Answer) {
    const records::Request& request = reader_.request();
    answer(buffers, request);
    closing = !request.keep || last;
    reader_.answered();
    ended = true;
  }
  // What is left of the bytes waits for the next turns; a pipelining peer
  // whose rest cannot be kept is closed once its answer is sent.
  if (fromPending && !closing) {
    pendingAt_ = pending_.size() - bytes.size();
  } else if (!closing && !keepPending(bytes)) {
    Tally::add(share_.tally().closed[Tally::OverBudget]);
    closing = true;
  }
  if (closing || pendingAt_ == pending_.size()) {
    share_.release(pending_, held_);
    pendingAt_ = 0;
  }
  return write(buffers, closing, ended, last);
}

// The page, or FCGI_OVERLOADED when its answer fits neither the loop's buffer
// nor room the share grants: that room, for the whole answer, is taken
// before the page is written, so that writing it allocates nothing.
bool Connection::answer(Buffers& buffers, const records::Request& request) {
  std::string& out = buffers.answers;
  // The status and ping answers are made first, into a string of their own:
  // they are asked for seldom, and are a few KiB.
  const status::Asked asked = status::asked(request);
  std::string other;
  if (asked != status::Asked::Page) other = status::answer(asked, request);
  const std::size_t size =
      asked == status::Asked::Page ? responseBound(request.query.size()) : other.size();
  const std::size_t room = out.size() + records::answerBound(size);
  if (room > out.capacity()) {
    if (!share_.grow(unsent_, room, room, held_)) {
      records::appendOverloaded(out, request.id);
      Tally::add(share_.tally().refused);
      return false;
    }
    unsent_ = out;
    unsentAt_ = 0;
    out.clear();
    buffers.target = &unsent_;
  }
  buffers.id = request.id;
  if (asked == status::Asked::Page) {
    respond(request.query, request.environment, buffers.response);
    Tally::add(share_.tally().answered);
  } else {
    const iovec piece{other.data(), other.size()};
    records::appendStdout(*buffers.target, request.id, &piece, 1);
  }
  records::appendEnd(*buffers.target, request.id);
  return true;
}

// What is left of the bytes read this turn waits for the next turns, in room
// the share grants; false when it does not.
bool Connection::keepPending(std::string_view left) {
  if (left.empty()) return true;
  if (!share_.grow(pending_, left.size(), left.size(), held_)) return false;
  pending_.assign(left);
  pendingAt_ = 0;
  return true;
}

// Sends the answers in one write when the socket takes them all; what it does
// not take waits for the socket to be writable, and the connection is not
// read meanwhile.
Connection::Want Connection::write(Buffers& buffers, bool closing, bool ended, bool last) {
  const bool own = buffers.target == &unsent_;
  buffers.target = &buffers.answers;
  std::string& out = own ? unsent_ : buffers.answers;
  bool failed = false;
  const std::size_t sent = sendNow(out, failed);
  if (failed) return Want::Close;
  if (sent == out.size()) {
    if (own) share_.release(unsent_, held_);
    return closing ? Want::Close : rest(ended, last);
  }
  if (own) {
    unsentAt_ = sent;
  } else {
    const std::size_t left = out.size() - sent;
    if (!share_.grow(unsent_, left, left, held_)) {
      Tally::add(share_.tally().closed[Tally::OverBudget]);
      return Want::Abort;
    }
    unsent_.assign(out, sent);
    unsentAt_ = 0;
  }
  enter(closing ? State::Finishing : State::Answering);
  handed_ = 0;
  queuedAtStart_ = queued();
  return Want::Write;
}

// What the socket takes of data now; failed when the peer is gone.
std::size_t Connection::sendNow(std::string_view data, bool& failed) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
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

Connection::Want Connection::writable() {
  bool failed = false;
  const std::size_t sent = sendNow(std::string_view(unsent_).substr(unsentAt_), failed);
  if (failed) return Want::Close;
  unsentAt_ += sent;
  handed_ += sent;
  if (unsentAt_ < unsent_.size()) return Want::Write;
  share_.release(unsent_, held_);
  unsentAt_ = 0;
  if (state_ == State::Finishing) return Want::Close;
  return rest(true, false);
}

// Nothing waits to be sent: the state is what the records say.
Connection::Want Connection::rest(bool ended, bool last) {
  if (!pending_.empty()) {
    enter(State::Ready);
    return Want::Read;
  }
  switch (reader_.phase()) {
    case records::Phase::Reading:
      if (state_ != State::Reading || ended) enter(State::Reading);
      break;
    case records::Phase::PassingOver:
      if (state_ != State::Refused || ended) enter(State::Refused);
      break;
    case records::Phase::Between:
      if (ended || (state_ != State::Fresh && state_ != State::Idle)) {
        if (last) return Want::Close;
        enter(State::Idle);
      }
      break;
  }
  return Want::Read;
}

// What the peer took of the answer in the window is what went to the socket
// less what the socket's queue grew by. A unix socket counts its queue in the
// memory it takes, a little more than the bytes, so a peer seems a little
// slower than it is.
Connection::Want Connection::due(Clock::time_point now) {
  // An idle connection holds nothing for its peer, which may be about to
  // use it: it is closed as a close between requests is. The others are
  // reset, so that nothing of what they were sending or sent goes on.
  if (state_ == State::Idle) return Want::Close;
  if (state_ != State::Answering && state_ != State::Finishing) return Want::Abort;
  const int queuedNow = queued();
  const long taken = static_cast<long>(handed_) + queuedAtStart_ - queuedNow;
  if (taken < static_cast<long>(minTaken)) return Want::Abort;
  enter(state_, now);
  handed_ = 0;
  queuedAtStart_ = queuedNow;
  return Want::Write;
}

Connection::Want Connection::stop() {
  switch (state_) {
    case State::Idle: return Want::Close;
    case State::Answering:
      share_.release(pending_, held_);
      pendingAt_ = 0;
      enter(State::Finishing);
      handed_ = 0;
      queuedAtStart_ = queued();
      return Want::Write;
    case State::Finishing: return Want::Write;
    default: return Want::Read;
  }
}

int Connection::queued() const {
  int bytes = 0;
  if (ioctl(fd_, SIOCOUTQ, &bytes) != 0) bytes = 0;
  return bytes;
}
