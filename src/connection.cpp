#include "connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "frame.h"

namespace {

using std::chrono::seconds;

// A request must come whole within this time of its first byte, and the
// first request of a connection within it of the connection's opening: a
// peer that stalls is closed then. Web servers send a request at once, and
// nginx buffers a request's body before it passes the request on. Records
// that carry no request do not stop this clock.
constexpr auto requestTimeout = seconds(5);

// A connection that carries no request for this long is closed. nginx closes
// the connections it keeps after 60 s without a request (its upstream
// keepalive_timeout): it goes first, so that it never sends a request on a
// connection that html.fcgi is just closing.
constexpr auto idleTimeout = seconds(75);

// An answer that does not fit the socket's buffer must be taken at this
// pace, on average, once it has waited paceGrace, give or take paceSlack:
// otherwise the peer is closed, and the answer's memory freed. A web server
// reads an answer at once (nginx buffers it, in memory or in a file), and
// one that passes it on unbuffered has it whole in the socket's buffer but
// for answers of queries far longer than web servers pass on.
constexpr std::size_t minPace = std::size_t{16} * 1024;  // bytes a second
constexpr auto paceGrace = seconds(5);
constexpr std::size_t paceSlack = std::size_t{64} * 1024;

// The answers of a loop are gathered in one buffer, kept from one to the next
// up to this size: the item page's is about 1.4 KiB, a query's echo up to six
// times the query.
constexpr std::size_t keptAnswers = std::size_t{64} * 1024;

// What a string holds beside itself.
std::size_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() : 0;
}

}  // namespace

Clock::time_point Clock::now() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

void Buffers::gather(void* to, iovec* pieces, int count) {
  Buffers& buffers = *static_cast<Buffers*>(to);
  records::appendStdout(buffers.answers, buffers.id, pieces, count);
}

void Buffers::trim() {
  if (answers.capacity() > keptAnswers) std::string().swap(answers);
}

void Connection::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  budget_.change(charged_, 0);
  charged_ = 0;
}

void Connection::abort() {
  if (fd_ < 0) return;
  const linger reset{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close();
}

Connection::Want Connection::readable(Buffers& buffers) {
  if (pending()) {
    return take(buffers, std::string_view(pending_).substr(pendingAt_), true);
  }
  ssize_t n = 0;
  do {
    n = ::read(fd_, buffers.input, sizeof buffers.input);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return Want::Read;
  // The peer is gone: whatever it asked for is answered already.
  if (n <= 0) return Want::Close;
  if (requestSince_ == Clock::time_point{}) requestSince_ = Clock::now();
  idleSince_ = {};
  return take(buffers, {buffers.input, static_cast<std::size_t>(n)}, false);
}

Connection::Want Connection::take(Buffers& buffers, std::string_view bytes, bool fromPending) {
  std::string& out = buffers.answers;
  out.clear();
  reader_.refuseNew(budget_.full());
  const std::size_t ended = reader_.ended();
  const records::Next next = reader_.read(bytes, out);
  if (next == records::Next::Close) closing_ = true;
  // Taken for the answer until it is sent or held, whatever happens.
  struct Room {
    Budget& budget;
    std::size_t bytes = 0;
    ~Room() { budget.change(bytes, 0); }
  } room{budget_};
  if (next == records::Next::Answer) {
    const records::Request& request = reader_.request();
    answer(buffers, request, room.bytes);
    if (!request.keep || ending_) closing_ = true;
    reader_.answered();
  }
  keepPending(closing_ ? std::string_view() : bytes, fromPending);
  if (reader_.ended() != ended && !reader_.partial()) {
    requestSince_ = pending() ? Clock::now() : Clock::time_point{};
  }
  if (!closing_ && reader_.partial()) limitMemory(out);
  const Want want = write(buffers);
  buffers.trim();
  recharge();
  return want;
}

// The page, or FCGI_OVERLOADED when its answer would not fit the budget. The
// room for the whole answer is taken from the budget, and from the memory,
// before the page is written, so that writing it allocates nothing; taken is
// what it took from the budget. An answer that fits the loop's own buffer
// takes nothing from the budget: that buffer is the loop's, whatever it holds.
void Connection::answer(Buffers& buffers, const records::Request& request, std::size_t& taken) {
  std::string& out = buffers.answers;
  const std::size_t room = records::answerBound(responseBound(request.query.size()));
  if (out.size() + room > keptAnswers) {
    if (!budget_.take(room)) {
      records::appendOverloaded(out, request.id);
      return;
    }
    taken = room;
  }
  out.reserve(out.size() + room);
  buffers.id = request.id;
  respond(request.query, request.environment, buffers.response);
  records::appendEnd(out, request.id);
}

// What is left of the bytes of a turn waits for the next one.
void Connection::keepPending(std::string_view left, bool fromPending) {
  if (fromPending) {
    pendingAt_ = left.empty() ? pending_.size() : pending_.size() - left.size();
  } else if (!left.empty()) {
    pending_.assign(left);
    pendingAt_ = 0;
  }
  if (!pending() && !pending_.empty()) {
    std::string().swap(pending_);
    pendingAt_ = 0;
  }
}

// Beyond the budget, a request being read is refused and its parameters let
// go; a connection that still holds a record in pieces then ends, since
// whatever it would add, it may not have. Only a connection that holds part
// of a request may add to what it holds by reading.
void Connection::limitMemory(std::string& replies) {
  recharge();
  if (!budget_.over()) return;
  if (reader_.active() && reader_.refuse(replies) == records::Next::Close) closing_ = true;
  recharge();
  if (budget_.over() && reader_.inRecord()) closing_ = true;
}

// Sends the answers in one write when the socket takes them all; what it does
// not take waits for the socket to be writable, and the connection is not
// read meanwhile.
Connection::Want Connection::write(Buffers& buffers) {
  std::string& out = buffers.answers;
  const std::size_t sent = sendNow(out);
  if (!open()) return Want::Close;
  if (sent == out.size()) return allSent();
  // A large answer moves as it is; the loop's buffer grows again for the next.
  if (out.size() > keptAnswers) {
    unsent_.swap(out);
    unsentAt_ = sent;
  } else {
    unsent_.assign(out, sent);
    unsentAt_ = 0;
  }
  answerSince_ = Clock::now();
  handed_ = 0;
  if (ioctl(fd_, SIOCOUTQ, &queuedAtStart_) != 0) queuedAtStart_ = 0;
  return Want::Write;
}

// What the socket takes of data now; a peer that is gone closes the
// connection.
std::size_t Connection::sendNow(std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      close();
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

Connection::Want Connection::flush() {
  const std::size_t sent = sendNow(std::string_view(unsent_).substr(unsentAt_));
  if (!open()) return Want::Close;
  unsentAt_ += sent;
  handed_ += sent;
  if (unsentAt_ < unsent_.size()) return Want::Write;
  std::string().swap(unsent_);
  unsentAt_ = 0;
  recharge();
  return allSent();
}

// Everything is sent: the connection ends, or reads on.
Connection::Want Connection::allSent() {
  if (closing_) return Want::Close;
  if (requestSince_ == Clock::time_point{}) idleSince_ = Clock::now();
  return Want::Read;
}

bool Connection::expired(Clock::time_point now) {
  if (!unsent_.empty()) return tooSlow(now);
  if (requestSince_ != Clock::time_point{}) return now - requestSince_ > requestTimeout;
  return idleSince_ != Clock::time_point{} && now - idleSince_ > idleTimeout;
}

// What the peer took of the answer is what went to the socket less what the
// socket's queue still holds. A unix socket counts its queue in the memory
// it takes, a little more than the bytes, so a peer seems slower than it is
// by that much; paceSlack covers it.
bool Connection::tooSlow(Clock::time_point now) {
  const auto waited = now - answerSince_;
  if (waited <= paceGrace) return false;
  int queued = 0;
  if (ioctl(fd_, SIOCOUTQ, &queued) != 0) queued = 0;
  const double taken = static_cast<double>(handed_) + queuedAtStart_ - queued;
  const double owed =
      minPace * std::chrono::duration<double>(waited - paceGrace).count() - double{paceSlack};
  return taken < owed;
}

Connection::Want Connection::stop(Buffers& buffers) {
  ending_ = true;
  if (!unsent_.empty()) {
    closing_ = true;
    return Want::Write;
  }
  const Want next = readable(buffers);
  if (next == Want::Read && reclaimable()) return Want::Close;
  return next;
}

std::size_t Connection::held() const {
  return reader_.held() + heapBytes(pending_) + heapBytes(unsent_);
}

void Connection::recharge() {
  if (!open()) return;
  const std::size_t now = held();
  budget_.change(charged_, now);
  charged_ = now;
}
