// One connection of html.fcgi against a peer at the other end of a socket
// pair: its states and their deadlines, the closes and their rules, the
// stop, and what it counts against the memory budget.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "budget.h"
#include "connection.h"
#include "fcgi_client.h"
#include "records.h"

// The next allocation of exactly this many bytes fails, as the allocator's
// would out of memory; not under the sanitizers, whose allocator is theirs.
static std::size_t failingSize = 0;
#if defined(__SANITIZE_ADDRESS__)
#define FAILING_REALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAILING_REALLOC 0
#endif
#endif
#ifndef FAILING_REALLOC
#define FAILING_REALLOC 1
extern "C" void* __libc_realloc(void* p, std::size_t n);
extern "C" void* realloc(void* p, std::size_t n) noexcept {
  if (n != 0 && n == failingSize) {
    failingSize = 0;
    return nullptr;
  }
  return __libc_realloc(p, n);
}
#endif

namespace {

using namespace std::chrono_literals;
using State = Connection::State;
using Want = Connection::Want;

// A connection on one end of a socket pair, opened age ago, and its peer on
// the other; its socket queues what html.fcgi's do. The budget is exact:
// the share keeps no slice of its own.
class Pair {
 public:
  explicit Pair(std::size_t budget = std::size_t{64} << 20, Clock::duration age = {})
      : budget_(budget), share_(budget_, 0), queues_(share_.tally()), codec_(share_) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      fcntl(fds[0], F_SETFL, O_NONBLOCK);
      const int queue = 64 * 1024;
      setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
      connection_ =
          std::make_unique<Connection>(fds[0], false, codec_, share_, queues_, Clock::now() - age);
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
  const Queues& queues() const { return queues_; }
  int peer() const { return peer_; }
  // The connection ends, as its loop ends it.
  void drop() {
    connection_.reset();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The peer sends bytes, the connection taking its turns as the socket
  // fills; what it last asked for.
  Want deliver(std::string_view bytes) {
    Want want{Want::Read};
    while (want.what == Want::Read) {
      if (!bytes.empty()) {
        const ssize_t n = send(peer_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      want = connection_->readable(*buffers_);
      if (bytes.empty() && connection_->state() != State::Ready && want.what == Want::Read) {
        char probe;
        if (recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
      }
    }
    return want;
  }

  // Fills the connection's socket as answers its peer has not taken would,
  // so that what it sends next waits.
  void fill() {
    const std::string junk(4096, 'j');
    while (send(fd_, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  // The peer takes all there is.
  void drain() {
    char piece[64 * 1024];
    while (recv(peer_, piece, sizeof piece, MSG_DONTWAIT) > 0) {
    }
  }

 private:
  Budget budget_;
  Share share_;
  Queues queues_;
  records::Reader codec_;
  std::unique_ptr<Buffers> buffers_ = std::make_unique<Buffers>();
  std::unique_ptr<Connection> connection_;
  int fd_ = -1;
  int peer_ = -1;
};

const std::string kQuery = "command=Quit";
const std::string kKeptQuit = fcgi::request(1, kQuery, true);
// An answer far larger than the socket's buffer.
const std::string kLongQuery = "command=AddItem&Title=" + std::string(1'000'000, '"');
// A budget that refuses the requests below: their parameters, or the
// environment of kManyPairs.
constexpr std::size_t kSmallBudget = std::size_t{512} << 10;
const std::string kRefusedRequest =
    fcgi::request(1, "command=AddItem&Title=" + std::string(1'000'000, 'x'), true);
// Parameters that fit kSmallBudget, whose environment does not.
const std::string kManyPairs = fcgi::stream(fcgi::Params, 1, std::string(100'000, '\0'));
const std::string kStray = fcgi::record(42, 0, "x");

const std::string kGetValues =
    fcgi::record(fcgi::GetValues, 0, fcgi::pairs({{"FCGI_MAX_CONNS", ""}}));
// Parameters that kSmallBudget holds four of, and not nine.
const std::string kParamsPiece = fcgi::record(fcgi::Params, 1, std::string(60'000, 'p'));

std::string repeated(const std::string& piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i)
    s += piece;
  return s;
}

// What happens to the connection, step by step.
struct Step {
  enum What { Send, Fill, Drain, Wait } what;
  std::string sent = {};
};

std::vector<Step> sending(const std::string& bytes) {
  return {{Step::Send, bytes}};
}

// The connection opened 3 s before its steps: the state they leave it in,
// and its deadline, measured from the step that began it (begun).
struct Deadline {
  const char* name;
  std::vector<Step> steps;
  std::size_t begun;  // the step from which the deadline runs
  State state;
  std::chrono::milliseconds notBy, by;  // after that step
  std::optional<Tally::Rule> rule;      // of the close at it
  std::size_t budget = std::size_t{64} << 20;
};

const Deadline kDeadlines[] = {
    {"SilentConnection", {}, 0, State::Fresh, 1900ms, 2100ms, Tally::RequestDeadline},
    {"PartialRequest", sending(fcgi::request(1, kQuery).substr(0, 30)), 0, State::Reading, 4900ms,
     5100ms, Tally::RequestDeadline},
    // Records that start no request do not restart the clock of a connection
    // that has carried none.
    {"RecordOfAnotherRequest", sending(fcgi::record(fcgi::Stdin, 9, "")), 0, State::Fresh, 1900ms,
     2100ms, Tally::RequestDeadline},
    {"ManagementRecord",
     sending(fcgi::record(fcgi::GetValues, 0, fcgi::pairs({{"FCGI_MAX_CONNS", ""}}))), 0,
     State::Fresh, 1900ms, 2100ms, Tally::RequestDeadline},
    {"KeptBetweenRequests",
     {{Step::Send, kKeptQuit}, {Step::Drain}},
     0,
     State::Idle,
     74s,
     76s,
     Tally::IdleDeadline},
    {"AbortedRequest",
     {{Step::Send, fcgi::begin(1, true) + fcgi::record(fcgi::AbortRequest, 1, "")}, {Step::Drain}},
     0,
     State::Idle,
     74s,
     76s,
     Tally::IdleDeadline},
    // Once a refused request's records have all come, whatever their order,
    // the connection is idle like any other between requests.
    {"RefusedRequestWhoseRecordsCame",
     {{Step::Send, kRefusedRequest}, {Step::Drain}},
     0,
     State::Idle,
     74s,
     76s,
     Tally::IdleDeadline,
     kSmallBudget},
    {"RefusedEnvironmentAfterStandardInput",
     {{Step::Send, fcgi::begin(1, true) + fcgi::stream(fcgi::Stdin, 1, "") + kManyPairs},
      {Step::Drain}},
     0,
     State::Idle,
     74s,
     76s,
     Tally::IdleDeadline,
     kSmallBudget},
    {"RefusedEnvironmentBeforeStandardInput",
     {{Step::Send, fcgi::begin(1, true) + kManyPairs + fcgi::stream(fcgi::Stdin, 1, "")},
      {Step::Drain}},
     0,
     State::Idle,
     74s,
     76s,
     Tally::IdleDeadline,
     kSmallBudget},
    {"RefusedRequestWhoseRecordsStopped",
     sending(kRefusedRequest.substr(0, kRefusedRequest.size() - 8)), 0, State::Refused, 4900ms,
     5100ms, Tally::RequestDeadline, kSmallBudget},
    // Between requests, a record in pieces has the request's time from its
    // start, whatever length its header says; the idle clock goes on.
    {"RecordHeaderWhileKept",
     {{Step::Send, kKeptQuit},
      {Step::Drain},
      {Step::Send, fcgi::record(fcgi::Stdin, 9, std::string(65535, 's')).substr(0, 8)}},
     2,
     State::Idle,
     4900ms,
     5100ms,
     Tally::RequestDeadline},
    // Replies to records that the socket does not take leave a request's
    // clock where it was.
    {"RepliesNotTakenDuringARequest",
     {{Step::Send, kKeptQuit},
      {Step::Drain},
      {Step::Fill},
      {Step::Send, fcgi::begin(2, true) + kStray},
      {Step::Wait},
      {Step::Drain}},
     3,
     State::Reading,
     4900ms,
     5100ms,
     Tally::RequestDeadline},
    // A record that carries no request leaves an idle connection's clock
    // where it was, whether it comes in pieces or its reply waits.
    {"ManagementRecordInPiecesWhileKept",
     {{Step::Send, kKeptQuit},
      {Step::Drain},
      {Step::Wait},
      {Step::Wait},
      {Step::Wait},
      {Step::Send, kGetValues.substr(0, 4)},
      {Step::Send, kGetValues.substr(4)},
      {Step::Drain}},
     0,
     State::Idle,
     74s,
     76s,
     Tally::IdleDeadline},
    {"ManagementReplyNotTakenWhileKept",
     {{Step::Send, kKeptQuit},
      {Step::Drain},
      {Step::Fill},
      {Step::Wait},
      {Step::Wait},
      {Step::Wait},
      {Step::Send, kGetValues},
      {Step::Drain}},
     0,
     State::Idle,
     74s,
     76s,
     Tally::IdleDeadline},
    // A request that begins after a record in pieces has its 5 s from its
    // beginning.
    {"RequestAfterARecordInPieces",
     {{Step::Send, kKeptQuit},
      {Step::Drain},
      {Step::Send, kGetValues.substr(0, 4)},
      {Step::Wait},
      {Step::Wait},
      {Step::Wait},
      {Step::Send, kGetValues.substr(4) + fcgi::begin(2, true)}},
     6,
     State::Reading,
     4900ms,
     5100ms,
     Tally::RequestDeadline},
    // A request refused while it arrives keeps the clock of its beginning.
    {"RefusedWhileArriving",
     {{Step::Send, fcgi::begin(1, true) + repeated(kParamsPiece, 4)},
      {Step::Wait},
      {Step::Wait},
      {Step::Wait},
      {Step::Send, repeated(kParamsPiece, 5)}},
     0,
     State::Refused,
     4900ms,
     5100ms,
     Tally::RequestDeadline,
     kSmallBudget},
    // A window of 5 s in which the peer must take 64 KiB.
    {"AnswerNotTaken", sending(fcgi::request(1, kLongQuery, true)), 0, State::Answering, 4900ms,
     5100ms, Tally::Pace},
};

void PrintTo(const Deadline& d, std::ostream* os) {
  *os << d.name;
}

class Deadlines : public testing::TestWithParam<Deadline> {};

TEST_P(Deadlines, HoldAsStated) {
  const Deadline& d = GetParam();
  Pair pair(d.budget, 3s);
  Connection& c = pair.connection();
  Clock::time_point begun = Clock::now();
  for (std::size_t i = 0; i < d.steps.size(); ++i) {
    if (i == d.begun) begun = Clock::now();
    const Step& step = d.steps[i];
    switch (step.what) {
      case Step::Send: pair.deliver(step.sent); break;
      case Step::Fill: pair.fill(); break;
      case Step::Drain:
        pair.drain();
        if (c.writing()) c.writable();
        break;
      case Step::Wait: std::this_thread::sleep_for(500ms); break;
    }
  }
  EXPECT_EQ(c.state(), d.state);
  EXPECT_EQ(pair.queues().size(Queues::of(d.state)), 1u);
  // The earlier of its state's deadline and its piece's.
  Clock::time_point deadline = c.since() + Connection::timeout(c.state());
  if (c.inPiece()) deadline = std::min(deadline, c.pieceSince() + Connection::pieceTimeout());
  EXPECT_GE(deadline, begun - 20ms + d.notBy);
  EXPECT_LE(deadline, begun + 20ms + d.by);
  // At its deadline it is closed, by the rule of its state.
  const Want at = c.due(deadline);
  EXPECT_EQ(at.what, Want::Close);
  EXPECT_EQ(at.rule, d.rule);
}

INSTANTIATE_TEST_SUITE_P(Connection, Deadlines, testing::ValuesIn(kDeadlines),
                         [](const auto& info) { return std::string(info.param.name); });

// A close by one of html.fcgi's rules comes at once, whatever the socket
// still holds for the peer, and carries its rule, which the loop counts
// once; the peer's end carries none.
struct Ending {
  const char* name;
  std::string sent;  // on a kept connection whose answers the peer has not taken
  std::optional<Tally::Rule> rule;
  std::size_t budget = std::size_t{64} << 20;
};

const Ending kEndings[] = {
    {"StrayRecords", repeated(kStray, records::maxStray + 1), Tally::StrayRecords},
    {"MalformedRecord", fcgi::record(fcgi::BeginRequest, 1, std::string(8, '\0'), 2),
     Tally::ProtocolError},
    // Pipelined input the budget cannot keep for the next turn.
    {"PipelinedBeyondTheBudget",
     kKeptQuit + fcgi::begin(2, true) + fcgi::record(fcgi::Params, 2, std::string(60'000, 'p')),
     Tally::OverBudget, 40'000},
};

void PrintTo(const Ending& e, std::ostream* os) {
  *os << e.name;
}

class Endings : public testing::TestWithParam<Ending> {};

TEST_P(Endings, ComeAtOnceByTheirRule) {
  const Ending& e = GetParam();
  Pair pair(e.budget);
  pair.deliver(kKeptQuit);
  pair.drain();
  pair.fill();
  const Want want = pair.deliver(e.sent);
  EXPECT_EQ(want.what, Want::Close);
  EXPECT_EQ(want.rule, e.rule);
  pair.drop();
  EXPECT_EQ(pair.budget().held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Connection, Endings, testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Endings, ThePeersEndCarriesNoRule) {
  Pair pair;
  shutdown(pair.peer(), SHUT_WR);
  const Want want = pair.deliver("");
  EXPECT_EQ(want.what, Want::Close);
  EXPECT_EQ(want.rule, std::nullopt);
}

// A peer that takes 64 KiB of an answer in a window has another; one that
// takes less is closed at the end of it. A unix socket frees what its peer
// read a buffer at a time: exactly 64 KiB counts.
TEST(Pace, EachWindowMustTakeItsShare) {
  Pair pair;
  ASSERT_EQ(pair.deliver(fcgi::request(1, kLongQuery, true)).what, Want::Write);
  Connection& c = pair.connection();
  const Clock::time_point first = c.since();
  std::string got(64 * 1024, '\0');
  ASSERT_TRUE(fcgi::readExactly(pair.peer(), got.data(), got.size()));
  EXPECT_EQ(c.due(first + 5s).what, Want::Write);
  EXPECT_EQ(c.state(), State::Answering);
  EXPECT_EQ(c.since(), first + 5s);
  ASSERT_TRUE(fcgi::readExactly(pair.peer(), got.data(), 64 * 1024));
  EXPECT_EQ(c.due(first + 10s).what, Want::Write);
  const Want last = c.due(first + 15s);
  EXPECT_EQ(last.what, Want::Close);
  EXPECT_EQ(last.rule, Tally::Pace);
}

// The stop: an idle connection ends at once, an answer being taken is its
// connection's last, and a connection that has carried no request yet
// waits for its first, which is its last; replies it sends meanwhile change
// none of that.
TEST(Stop, EachStateEndsAsStated) {
  Pair idle;
  idle.deliver(kKeptQuit);
  EXPECT_TRUE(fcgi::readReply(idle.peer(), 1).ended);
  EXPECT_EQ(idle.connection().stop().what, Want::Close);

  Pair answering;
  answering.deliver(fcgi::request(1, kLongQuery, true));
  EXPECT_EQ(answering.connection().stop().what, Want::Write);
  EXPECT_EQ(answering.connection().state(), State::Finishing);

  Pair fresh;
  Connection& c = fresh.connection();
  EXPECT_EQ(c.stop().what, Want::Read);
  fresh.fill();
  EXPECT_EQ(fresh.deliver(kStray).what, Want::Write);
  fresh.drain();
  EXPECT_EQ(c.writable().what, Want::Read);
  EXPECT_EQ(c.state(), State::Fresh);
  const Want last = fresh.deliver(kKeptQuit);
  EXPECT_EQ(last.what, Want::Close);
  EXPECT_EQ(last.rule, std::nullopt);
  EXPECT_TRUE(fcgi::readReply(fresh.peer(), 1).ended);
}

// After the stop, a connection's first request is its last, whatever the
// request: one refused, or aborted, ends it as an answered one does.
TEST(Stop, TheFirstRequestAfterItIsTheLast) {
  const std::string firsts[] = {fcgi::begin(1, true, 2) + fcgi::record(fcgi::Params, 1, "") +
                                    fcgi::record(fcgi::Stdin, 1, ""),
                                fcgi::begin(1, true) + fcgi::record(fcgi::AbortRequest, 1, "")};
  for (const std::string& first : firsts) {
    Pair fresh;
    fresh.connection().stop();
    const Want last = fresh.deliver(first + fcgi::request(2, kQuery, true));
    EXPECT_TRUE(fcgi::readReply(fresh.peer(), 1).ended);
    EXPECT_EQ(last.what, Want::Close);
    fresh.drop();
    EXPECT_FALSE(fcgi::readReply(fresh.peer(), 2).ended) << "it went on to request 2";
  }
}

// An answer that waits is counted, and given back once it is taken or the
// connection ends; between requests a connection counts nothing.
TEST(Budget, CountsWhatWaitsAndGivesItBack) {
  Pair pair;
  EXPECT_EQ(pair.deliver(fcgi::request(1, kQuery, true)).what, Want::Read);
  EXPECT_EQ(pair.budget().held(), 0u);
  EXPECT_EQ(pair.deliver(fcgi::request(2, kLongQuery, true)).what, Want::Write);
  EXPECT_GT(pair.budget().held(), std::size_t{5} << 20);
  EXPECT_LT(pair.budget().held(), std::size_t{7} << 20);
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

// A request whose parameters, environment and answer all fit the budget is
// answered: the parameters' buffer grows with them, up to what the budget
// holds.
TEST(Budget, AnswersARequestThatFits) {
  Pair pair(kSmallBudget);
  fcgi::Variables variables = fcgi::requestVariables(kQuery);
  variables.emplace_back("HTTP_COOKIE", std::string(490'000, 'c'));
  pair.deliver(fcgi::requestWith(1, variables, true));
  const fcgi::Reply reply = fcgi::readReply(pair.peer(), 1);
  EXPECT_EQ(reply.protocolStatus, 0);
  EXPECT_NE(reply.out.find("Quit Program <br>"), std::string::npos);
}

// An answer whose room does not fit the budget is refused whole, before a
// byte of it is written; one whose room fits is never cut short, whatever
// the socket does not take of it.
TEST(Budget, RefusesAnAnswerThatWouldNotFitAndCutsNoneShort) {
  Pair pair(kSmallBudget);
  pair.deliver(fcgi::request(1, "command=AddItem&Title=" + std::string(100'000, 'x'), true));
  const fcgi::Reply refused = fcgi::readReply(pair.peer(), 1);
  EXPECT_EQ(refused.protocolStatus, records::overloaded);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(pair.budget().held(), 0u);
  pair.fill();
  EXPECT_EQ(
      pair.deliver(fcgi::request(2, "command=AddItem&Title=" + std::string(50'000, '"'), true))
          .what,
      Want::Write);
  EXPECT_EQ(pair.connection().state(), State::Answering);
  EXPECT_LE(pair.budget().held(), kSmallBudget);
}

// A failed allocation ends its connection (its loop closes it), and what the
// connection held of the budget goes back with it: the room of an answer
// written in the loop's buffer too, whether what failed was for the input
// that came with it or for what of it the socket did not take.
struct Failure {
  const char* name;
  bool fill;         // the socket takes none of the answer
  std::size_t more;  // bytes of the next record after the request
};

const Failure kFailures[] = {{"PipelinedInput", false, 5}, {"AnswerNotTaken", true, 0}};

void PrintTo(const Failure& f, std::ostream* os) {
  *os << f.name;
}

class Failures : public testing::TestWithParam<Failure> {};

TEST_P(Failures, GiveTheBudgetBack) {
  if (!FAILING_REALLOC) GTEST_SKIP() << "the sanitizers' allocator";
  const Failure& f = GetParam();
  std::size_t answer = 0;  // what the turn writes
  {
    Pair measure;
    measure.deliver(kKeptQuit);
    char piece[64 * 1024];
    for (ssize_t n = 0; (n = recv(measure.peer(), piece, sizeof piece, MSG_DONTWAIT)) > 0;)
      answer += static_cast<std::size_t>(n);
  }
  Pair pair;
  if (f.fill) pair.fill();
  failingSize = f.fill ? answer : f.more;
  EXPECT_THROW(pair.deliver(kKeptQuit + kGetValues.substr(0, f.more)), std::bad_alloc);
  EXPECT_EQ(failingSize, 0u) << "nothing failed";
  failingSize = 0;
  pair.drop();
  EXPECT_EQ(pair.budget().held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Connection, Failures, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
