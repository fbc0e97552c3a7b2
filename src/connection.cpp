#include "connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "frame.h"

namespace {

// A request must come whole within this time of its first byte (or of the
// connection's opening), and an answer must move on within it: a peer that
// stalls is closed then. Web servers send a request at once, and nginx
// buffers a request's body before it passes the request on.
constexpr auto stallTimeout = std::chrono::seconds(5);

// The answers of a loop are gathered in one buffer, kept from one to the next
// up to this size: the item page's is about 1.4 KiB, a query's echo up to six
// times the query.
constexpr std::size_t keptAnswers = std::size_t{64} * 1024;

}  // namespace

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
}

Connection::Want Connection::readable(Buffers& buffers) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffers.input, sizeof buffers.input);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Want::Read;
    // The peer is gone: whatever it asked for is answered already.
    if (n <= 0) return Want::Close;
    const Want next = take(buffers, {buffers.input, static_cast<std::size_t>(n)});
    if (next != Want::Read || static_cast<std::size_t>(n) < sizeof buffers.input) return next;
  }
}

Connection::Want Connection::take(Buffers& buffers, std::string_view bytes) {
  std::string& out = buffers.answers;
  out.clear();
  for (;;) {
    const records::Next next = reader_.read(bytes, out);
    if (next == records::Next::Close) {
      closing_ = true;
      break;
    }
    if (next == records::Next::More) break;
    const records::Request& request = reader_.request();
    buffers.id = request.id;
    respond(request.query, request.environment, buffers.response);
    records::appendEnd(out, request.id);
    const bool keep = request.keep && !ending_;
    reader_.answered();
    if (!keep) {
      closing_ = true;
      break;
    }
  }
  const Want next = write(out);
  buffers.trim();
  return next;
}

// Sends data after what is unsent, in one write when the socket takes it
// all; what it does not take waits for the socket to be writable, and the
// connection is not read meanwhile.
Connection::Want Connection::write(std::string_view data) {
  if (!unsent_.empty()) {
    unsent_ += data;
    return flush();
  }
  const std::size_t sent = sendNow(data);
  if (!open()) return Want::Close;
  if (sent < data.size()) {
    unsent_.assign(data.substr(sent));
    since_ = Clock::now();
    queued_ = 0;
    return Want::Write;
  }
  return allSent();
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
  const std::size_t sent = sendNow(unsent_);
  if (!open()) return Want::Close;
  unsent_.erase(0, sent);
  if (!unsent_.empty()) {
    if (sent > 0) since_ = Clock::now();
    return Want::Write;
  }
  std::string().swap(unsent_);
  return allSent();
}

// Everything is sent: the connection ends, or reads on.
Connection::Want Connection::allSent() {
  if (closing_) return Want::Close;
  if (!reader_.partial()) {
    since_ = {};
  } else if (since_ == Clock::time_point{}) {
    since_ = Clock::now();
  }
  return Want::Read;
}

// An answer that the peer takes slowly moves on though the socket is not yet
// writable again, which it becomes only once its queue has drained by much of
// its size: a queue shorter than at the last sweep counts as a move.
bool Connection::stalled(Clock::time_point now) {
  int queued = 0;
  if (!unsent_.empty() && ioctl(fd_, SIOCOUTQ, &queued) == 0) {
    if (queued < queued_) since_ = now;
    queued_ = queued;
  }
  return since_ != Clock::time_point{} && now - since_ > stallTimeout;
}

Connection::Want Connection::stop(Buffers& buffers) {
  ending_ = true;
  if (!unsent_.empty()) {
    closing_ = true;
    return Want::Write;
  }
  const Want next = readable(buffers);
  if (next == Want::Read && !reader_.partial()) return Want::Close;
  return next;
}
