// One connection of html.fcgi against a peer at the other end of a socket
// pair, with the clock given: its deadlines, and what it counts against the
// memory budget.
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

// A connection on one end of a socket pair, and its peer on the other.
class Pair {
 public:
  explicit Pair(std::size_t budget = std::size_t{64} << 20) : budget_(budget) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      fcntl(fds[0], F_SETFL, O_NONBLOCK);
      connection_ = std::make_unique<Connection>(fds[0], budget_, Clock::now());
      peer_ = fds[1];
      const timeval timeout{5, 0};
      setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
  }
  ~Pair() {
    connection_.reset();
    if (peer_ >= 0) close(peer_);
  }

  Connection& connection() { return *connection_; }
  Budget& budget() { return budget_; }
  int peer() const { return peer_; }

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
      want = connection_->readable(*buffers_);
      if (!connection_->pending() && want == Connection::Want::Read) {
        char probe;
        if (recv(connection_->fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
      }
    }
    return want;
  }

 private:
  Budget budget_;
  std::unique_ptr<Buffers> buffers_ = std::make_unique<Buffers>();
  std::unique_ptr<Connection> connection_;
  int peer_ = -1;
};

struct Deadline {
  const char* name;
  std::string sent;
  bool readsAnswer;
  std::chrono::milliseconds notBy, by;  // after the bytes were sent
};

const std::string kQuery = "command=Quit";
// An answer far larger than the socket's buffer.
const std::string kLongQuery = "command=AddItem&Title=" + std::string(1'000'000, '"');

const Deadline kDeadlines[] = {
    {"SilentConnection", "", false, 4900ms, 5100ms},
    {"PartialRequest", fcgi::request(1, kQuery).substr(0, 30), false, 4900ms, 5100ms},
    // Records that start no request do not stop the request's clock.
    {"RecordOfAnotherRequest", fcgi::record(fcgi::Stdin, 9, ""), false, 4900ms, 5100ms},
    {"ManagementRecord", fcgi::record(fcgi::GetValues, 0, fcgi::pairs({{"FCGI_MAX_CONNS", ""}})),
     false, 4900ms, 5100ms},
    {"KeptBetweenRequests", fcgi::request(1, kQuery, true), true, 74s, 76s},
    {"AbortedRequest", fcgi::begin(1, true) + fcgi::record(fcgi::AbortRequest, 1, ""), true, 74s,
     76s},
    // 5 s, then 64 KiB of slack at 16 KiB a second.
    {"AnswerNotTaken", fcgi::request(1, kLongQuery, true), false, 8900ms, 9100ms},
};

void PrintTo(const Deadline& d, std::ostream* os) {
  *os << d.name;
}

class Deadlines : public testing::TestWithParam<Deadline> {};

TEST_P(Deadlines, HoldAsStated) {
  const Deadline& d = GetParam();
  Pair pair;
  if (!d.sent.empty()) pair.deliver(d.sent);
  const auto sent = Clock::now();
  if (d.readsAnswer) {
    const fcgi::Reply reply = fcgi::readReply(pair.peer(), 1);
    EXPECT_TRUE(reply.ended);
  }
  EXPECT_FALSE(pair.connection().expired(sent + d.notBy));
  EXPECT_TRUE(pair.connection().expired(sent + d.by));
}

INSTANTIATE_TEST_SUITE_P(Connection, Deadlines, testing::ValuesIn(kDeadlines),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer that waits is counted, and given back once it is taken or the
// connection ends; between requests a connection counts nothing.
TEST(Budget, CountsWhatWaitsAndGivesItBack) {
  Pair pair;
  EXPECT_EQ(pair.deliver(fcgi::request(1, kQuery, true)), Connection::Want::Read);
  EXPECT_EQ(pair.budget().held(), 0u);
  EXPECT_EQ(pair.deliver(fcgi::request(2, kLongQuery, true)), Connection::Want::Write);
  EXPECT_GT(pair.budget().held(), std::size_t{5} << 20);
  EXPECT_LT(pair.budget().held(), std::size_t{7} << 20);
  pair.connection().close();
  EXPECT_EQ(pair.budget().held(), 0u);
}

// Parameters being read count; beyond the budget, the request is refused with
// FCGI_OVERLOADED and lets them go, and the connection goes on.
TEST(Budget, RefusesARequestThatWouldNotFit) {
  Pair pair(std::size_t{1} << 20);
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
  Pair pair(std::size_t{1} << 20);
  pair.deliver(fcgi::request(1, "command=AddItem&Title=" + std::string(200'000, 'x'), true));
  const fcgi::Reply refused = fcgi::readReply(pair.peer(), 1);
  EXPECT_EQ(refused.protocolStatus, records::overloaded);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(pair.budget().held(), 0u);
}

}  // namespace
