// One connection of html.fcgi against a peer at the other end of a socket
// pair: its states and their deadlines, the stop, and what it counts against
// the memory budget.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "budget.h"
#include "connection.h"
#include "fcgi_client.h"

namespace {

using namespace std::chrono_literals;

// A connection on one end of a socket pair, opened age ago, and its peer on
// the other. The budget is exact: the share keeps no slice of its own.
class Pair {
 public:
  explicit Pair(std::size_t budget = std::size_t{64} << 20, Clock::duration age = {})
      : budget_(budget), share_(budget_, 0) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      fcntl(fds[0], F_SETFL, O_NONBLOCK);
      connection_ = std::make_unique<Connection>(fds[0], share_, Clock::now() - age);
      fd_ = fds[0];
      peer_ = fds[1];
      const timeval timeout{5, 0};
      setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
  }
  ~Pair() {
    drop();
    if (peer_ >= 0) close(peer_);
  }

  Connection& connection() { return *connection_; }
  Budget& budget() { return budget_; }
  int peer() const { return peer_; }
  // The connection ends, as its loop ends it.
  void drop() {
    connection_.reset();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The peer sends bytes, the connection taking its turns as the socket
  // fills; what it last asked for.
  Connection::Want deliver(std::string_view bytes) {
    Connection::Want want = Connection::Want::Read;
    while (!bytes.empty() && want == Connection::Want::Read) {
      const ssize_t n = send(peer_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
      want = turns();
    }
    return want;
  }

  // Turns until the connection has read all there is or waits to write.
  Connection::Want turns() {
    Connection::Want want = Connection::Want::Read;
    for (int i = 0; i < 100 && want == Connection::Want::Read; ++i) {
      want = connection_->readable(*buffers_, false);
      if (connection_->state() != Connection::State::Ready && want == Connection::Want::Read) {
        char probe;
        if (recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
      }
    }
    return want;
  }

 private:
  Budget budget_;
  Share share_;
  std::unique_ptr<Buffers> buffers_ = std::make_unique<Buffers>();
  std::unique_ptr<Connection> connection_;
  int fd_ = -1;
  int peer_ = -1;
};

using State = Connection::State;
constexpr auto Abort = Connection::Want::Abort;
constexpr auto Close = Connection::Want::Close;

const std::string kQuery = "command=Quit";
// An answer far larger than the socket's buffer.
const std::string kLongQuery = "command=AddItem&Title=" + std::string(1'000'000, '"');
// A request the budget of kSmallBudget refuses for its parameters.
constexpr std::size_t kSmallBudget = std::size_t{1} << 20;
const std::string kRefusedRequest =
    fcgi::request(1, "command=AddItem&Title=" + std::string(1'000'000, 'x'), true);

// The connection opened 3 s before the bytes were sent.
struct Deadline {
  const char* name;
  std::string sent;
  bool readsAnswer;
  State state;                          // the connection is in then
  std::chrono::milliseconds notBy, by;  // its deadline, after the bytes were sent
  Connection::Want end;                 // at it
  std::size_t budget = std::size_t{64} << 20;
};

const Deadline kDeadlines[] = {
    {"SilentConnection", "", false, State::Fresh, 1900ms, 2100ms, Abort},
    {"PartialRequest", fcgi::request(1, kQuery).substr(0, 30), false, State::Reading, 4900ms,
     5100ms, Abort},
    // Records that start no request do not restart the clock of a connection
    // that has carried none.
    {"RecordOfAnotherRequest", fcgi::record(fcgi::Stdin, 9, ""), false, State::Fresh, 1900ms,
     2100ms, Abort},
    {"ManagementRecord", fcgi::record(fcgi::GetValues, 0, fcgi::pairs({{"FCGI_MAX_CONNS", ""}})),
     false, State::Fresh, 1900ms, 2100ms, Abort},
    {"KeptBetweenRequests", fcgi::request(1, kQuery, true), true, State::Idle, 74s, 76s, Close},
    {"AbortedRequest", fcgi::begin(1, true) + fcgi::record(fcgi::AbortRequest, 1, ""), true,
     State::Idle, 74s, 76s, Close},
    // Once a refused request's records have all come, the connection is idle
    // like any other between requests.
    {"RefusedRequestWhoseRecordsCame", kRefusedRequest, true, State::Idle, 74s, 76s, Close,
     kSmallBudget},
    {"RefusedRequestWhoseRecordsStopped", kRefusedRequest.substr(0, kRefusedRequest.size() - 8),
     true, State::Refused, 4900ms, 5100ms, Abort, kSmallBudget},
    // A window of 5 s in which the peer must take 64 KiB.
    {"AnswerNotTaken", fcgi::request(1, kLongQuery, true), false, State::Answering, 4900ms, 5100ms,
     Abort},
};

void PrintTo(const Deadline& d, std::ostream* os) {
  *os << d.name;
}

class Deadlines : public testing::TestWithParam<Deadline> {};

TEST_P(Deadlines, HoldAsStated) {
  const Deadline& d = GetParam();
  Pair pair(d.budget, 3s);
  if (!d.sent.empty()) pair.deliver(d.sent);
  const auto sent = Clock::now();
  if (d.readsAnswer) {
    const fcgi::Reply reply = fcgi::readReply(pair.peer(), 1);
    EXPECT_TRUE(reply.ended);
  }
  Connection& c = pair.connection();
  EXPECT_EQ(c.state(), d.state);
  const Clock::time_point deadline = c.since() + Connection::timeout(c.state());
  EXPECT_GE(deadline, sent - 100ms + d.notBy);
  EXPECT_LE(deadline, sent + d.by);
  // At its deadline, it is closed: an answer, when nothing of it was taken.
  EXPECT_EQ(c.due(deadline), d.end);
}

INSTANTIATE_TEST_SUITE_P(Connection, Deadlines, testing::ValuesIn(kDeadlines),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that takes 64 KiB of an answer in a window has another; one that
// takes less is closed at the end of it.
TEST(Pace, EachWindowMustTakeItsShare) {
  Pair pair;
  ASSERT_EQ(pair.deliver(fcgi::request(1, kLongQuery, true)), Connection::Want::Write);
  Connection& c = pair.connection();
  const Clock::time_point first = c.since();
  std::string got(80 * 1024, '\0');
  ASSERT_TRUE(fcgi::readExactly(pair.peer(), got.data(), got.size()));
  EXPECT_EQ(c.due(first + 5s), Connection::Want::Write);
  EXPECT_EQ(c.state(), State::Answering);
  EXPECT_EQ(c.since(), first + 5s);
  ASSERT_TRUE(fcgi::readExactly(pair.peer(), got.data(), 32 * 1024));
  EXPECT_EQ(c.due(first + 10s), Connection::Want::Abort);
}

// The stop: an idle connection ends at once, an answer being taken is its
// connection's last, and a connection that has carried no request yet waits
// for its first, which is its last.
TEST(Stop, EachStateEndsAsStated) {
  Pair idle;
  idle.deliver(fcgi::request(1, kQuery, true));
  EXPECT_TRUE(fcgi::readReply(idle.peer(), 1).ended);
  EXPECT_EQ(idle.connection().stop(), Connection::Want::Close);

  Pair answering;
  answering.deliver(fcgi::request(1, kLongQuery, true));
  EXPECT_EQ(answering.connection().stop(), Connection::Want::Write);
  EXPECT_EQ(answering.connection().state(), State::Finishing);

  Pair fresh;
  EXPECT_EQ(fresh.connection().stop(), Connection::Want::Read);
  ASSERT_TRUE(fcgi::sendAll(fresh.peer(), fcgi::request(1, kQuery, true)));
  Buffers buffers;
  EXPECT_EQ(fresh.connection().readable(buffers, true), Connection::Want::Close);
  EXPECT_TRUE(fcgi::readReply(fresh.peer(), 1).ended);
}

// An answer that waits is counted, and given back once it is taken or the
// connection ends; between requests a connection counts nothing.
TEST(Budget, CountsWhatWaitsAndGivesItBack) {
  Pair pair;
  EXPECT_EQ(pair.deliver(fcgi::request(1, kQuery, true)), Connection::Want::Read);
  EXPECT_EQ(pair.budget().held(), 0u);
  EXPECT_EQ(pair.deliver(fcgi::request(2, kLongQuery, true)), Connection::Want::Write);
  EXPECT_GT(pair.budget().held(), std::size_t{5} << 20);
  EXPECT_LT(pair.budget().held(), std::size_t{7} << 20);
  EXPECT_EQ(pair.budget().held(), pair.connection().held());
  pair.drop();
  EXPECT_EQ(pair.budget().held(), 0u);
}

// Parameters being read count; beyond the budget, the request is refused with
// FCGI_OVERLOADED and lets them go, and the connection goes on.
TEST(Budget, RefusesARequestThatWouldNotFit) {
  Pair pair(kSmallBudget);
  const std::string request =
      fcgi::request(1, "command=AddItem&Title=" + std::string(900'000, 'x'), true);
  pair.deliver(request);
  const fcgi::Reply refused = fcgi::readReply(pair.peer(), 1);
  EXPECT_TRUE(refused.ended);
  EXPECT_EQ(refused.protocolStatus, records::overloaded);
  EXPECT_EQ(refused.out, "");
  EXPECT_LT(pair.budget().held(), std::size_t{64} << 10);
  pair.deliver(fcgi::request(2, kQuery, true));
  const fcgi::Reply answered = fcgi::readReply(pair.peer(), 2);
  EXPECT_EQ(answered.protocolStatus, 0);
  EXPECT_NE(answered.out.find("Quit Program <br>"), std::string::npos);
}

// An answer whose room does not fit the budget is refused whole.
TEST(Budget, RefusesAnAnswerThatWouldNotFit) {
  Pair pair(kSmallBudget);
  pair.deliver(fcgi::request(1, "command=AddItem&Title=" + std::string(200'000, 'x'), true));
  const fcgi::Reply refused = fcgi::readReply(pair.peer(), 1);
  EXPECT_EQ(refused.protocolStatus, records::overloaded);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(pair.budget().held(), 0u);
}

}  // namespace
