// html.fcgi's HTTP listener against hostile and broken peers, as its
// FastCGI socket is tested: heads that never end or come a byte at a time,
// peers that only hold connections when descriptors run short, floods of
// heads beside a well-behaved kept connection, and answers nobody reads.
// What they make it hold stays within its budget and goes back when they
// leave; nobody else waits behind them.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fcgi_checks.h"
#include "fcgi_client.h"
#include "hostile_peers.h"
#include "http_client.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace fcgi::checks;
using namespace std::chrono_literals;

const std::string kItem = "/cgi-bin/html.cgi?command=AddItem&Type=CD";
const std::string kStatus = "/html-fcgi-status";

std::string bodyOf(const std::string& name) {
  const std::string response = expected(name);
  return response.substr(response.find("\n\n") + 2);
}

bool raiseFiles(rlim_t needed) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur >= needed;
}

// One loop, and four: the default on 13 to 16 cores, where the loop that
// takes a connection may hold none of those that could make room for it.
const auto kLoops = testing::Values(1, 4);

template <typename Row>
std::string withLoops(const testing::TestParamInfo<std::tuple<Row, int>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == 1 ? "OnOneLoop" : "OnFourLoops");
}

// An html.fcgi with HTTP on a unix socket in its folder, or on a loopback
// port, its status on for the tests' peers.
struct HttpServer {
  HttpServer(int loops, bool tcp = false, std::vector<std::string> more = {}) {
    std::vector<std::string> environment = {kProcessQuery,
                                            "HTML_FCGI_THREADS=" + std::to_string(loops),
                                            "HTML_FCGI_STATUS_PATH=" + kStatus};
    if (tcp) where = "127.0.0.1:" + std::to_string(freePort(AF_INET));
    environment.push_back("HTML_FCGI_HTTP_LISTEN=" + (tcp ? where : "@/http.sock"));
    environment.insert(environment.end(), more.begin(), more.end());
    server = std::make_unique<fcgi::Server>(HTML_FCGI_PATH, environment);
    if (!tcp) where = server->http();
  }

  // The fields of the status's plain text.
  std::map<std::string, std::string> status() const {
    const http::Answer answer = http::ask(where, http::get(kStatus));
    std::map<std::string, std::string> fields;
    std::istringstream text(answer.body);
    for (std::string line; std::getline(text, line);) {
      const std::size_t colon = line.find(": ");
      if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return fields;
  }

  void expectItemAnswered() const {
    const http::Answer answer = http::ask(where, http::get(kItem));
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body == bodyOf("add-item-type-cd.txt"));
  }

  void expectCleanStop() {
    const int status = server->stop(SIGTERM);
    EXPECT_EQ(status, 0) << "wait status " << status;
    EXPECT_EQ(server->errors(), "");
  }

  std::string where;
  std::unique_ptr<fcgi::Server> server;
};

class LoopsOf : public testing::TestWithParam<int> {};

// Heads that come a byte at a time, and heads of field lines that never
// end: the first are closed at the request deadline, five seconds from
// their first byte, whatever they still send; the second get 431 once the
// fields pass their bound. Others are answered meanwhile, and what they
// held goes back.
TEST_P(LoopsOf, SlowAndEndlessHeadsEndAtTheirBounds) {
  HttpServer served(GetParam());
  ASSERT_TRUE(served.server->started());
  served.expectItemAnswered();
  std::vector<std::unique_ptr<http::Client>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<http::Client>(http::connectWhenListening(served.where, 8)));
    ASSERT_TRUE(slow.back()->connected());
  }
  const auto began = Clock::now();
  std::atomic<int> ended{0};
  std::thread dripping([&] {
    const std::string head =
        "GET " + kItem + " HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(200, 'd') + "\r\n\r\n";
    std::vector<bool> open(slow.size(), true);
    for (std::size_t at = 0; at < head.size() && Clock::now() - began < 7s; ++at) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (open[i] && send(slow[i]->fd(), &head[at], 1, MSG_NOSIGNAL) != 1) {
          open[i] = false;
          ++ended;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  {
    // Field lines of a few KiB each, each well formed, never the blank line.
    http::Client endless(http::connectWhenListening(served.where));
    std::string fields = "GET " + kItem + " HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 99; ++i)
      fields += "X-" + std::to_string(i) + ": " + std::string(4000, 'e') + "\r\n";
    ASSERT_TRUE(endless.send(fields));
    const http::Answer tooLarge = endless.read();
    EXPECT_EQ(tooLarge.status, 431);
    EXPECT_TRUE(tooLarge.closes());
    EXPECT_TRUE(endless.ends());
  }
  for (int i = 0; i < 10; ++i)
    served.expectItemAnswered();
  int closed = 0;
  for (const auto& client : slow)
    closed += client->ends() ? 1 : 0;
  const double after = std::chrono::duration<double>(Clock::now() - began).count();
  dripping.join();
  std::cout << closed << " of 40 heads a byte at a time closed, the last " << after
            << " s after its first byte\n";
  EXPECT_EQ(closed, 40);
  EXPECT_LT(after, 6.5);
  auto status = served.status();
  EXPECT_EQ(status["closed at the request deadline"], "40");
  EXPECT_EQ(status["connections reading"], "0");
  served.expectCleanStop();
}

INSTANTIATE_TEST_SUITE_P(Hostile, LoopsOf, kLoops, [](const auto& info) {
  return info.param == 1 ? std::string("OnOneLoop") : std::string("OnFourLoops");
});

struct Holder {
  const char* name;
  bool tcp;
  std::string sent;  // by each of the peers that hold the descriptors
  bool readsAnswer;  // a kept connection, idle after its answer
  const char* said;  // when they make room
};

const char kIdleClosed[] =
    "html.fcgi: out of file descriptors: closing the connections idle longest";
const char kSlowClosed[] =
    "html.fcgi: out of file descriptors: closing the requests arriving slowest";

const Holder kHolders[] = {
    {"Nothing", true, "", false, kIdleClosed},
    {"NothingOnAUnixSocket", false, "", false, kIdleClosed},
    {"KeptConnection", true, http::get(kItem), true, kIdleClosed},
    {"HeadBegun", true, "GET " + kItem + " HTTP/1.1\r\nHo", false, kSlowClosed},
};

class Holders : public testing::TestWithParam<std::tuple<Holder, int>> {};

// Out of descriptors, peers that only hold connections cost one each for a
// new connection, which is answered: those idle longest go first, then
// those whose heads have been arriving longest.
TEST_P(Holders, CostOneEachForANewConnection) {
  const auto& [h, loops] = GetParam();
  constexpr int kLimit = 200, kHolding = 300, kFresh = 20;
  if (!raiseFiles(kHolding + kFresh + 100)) GTEST_SKIP() << "too few files";
  HttpServer served(loops, h.tcp);
  ASSERT_TRUE(served.server->started());
  served.expectItemAnswered();
  const rlimit few{kLimit, kLimit};
  ASSERT_EQ(prlimit(served.server->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<http::Client>> holders;
  for (int i = 0; i < kHolding; ++i) {
    holders.push_back(std::make_unique<http::Client>(fcgi::connectTo(served.where, 5)));
    ASSERT_TRUE(holders.back()->connected()) << std::strerror(errno);
    ASSERT_TRUE(holders.back()->send(h.sent));
  }
  if (h.readsAnswer) {
    for (const auto& holder : holders)
      EXPECT_EQ(holder->read().status, 200);
  }
  std::this_thread::sleep_for(1200ms);
  int closedBefore = 0;
  for (const auto& holder : holders)
    closedBefore += hostile::closedByPeer(holder->fd()) ? 1 : 0;
  const std::chrono::microseconds gaps[] = {0us, 50us, 200us, 1000us};
  std::vector<std::unique_ptr<http::Client>> fresh;
  for (int i = 0; i < kFresh; ++i) {
    fresh.push_back(std::make_unique<http::Client>(fcgi::connectTo(served.where, 5)));
    ASSERT_TRUE(fresh.back()->connected()) << std::strerror(errno);
  }
  for (int i = 0; i < kFresh; ++i) {
    std::this_thread::sleep_for(gaps[i % 4]);
    ASSERT_TRUE(fresh[i]->send(http::get(kItem, "Connection: close\r\n")));
  }
  int answered = 0;
  for (const auto& client : fresh) {
    const http::Answer answer = client->read();
    answered += answer.status == 200 && answer.body == bodyOf("add-item-type-cd.txt") ? 1 : 0;
  }
  int closedAfter = 0;
  for (const auto& holder : holders)
    closedAfter += hostile::closedByPeer(holder->fd()) ? 1 : 0;
  std::cout << h.name << ": " << answered << " of " << kFresh << " fresh clients answered; "
            << closedBefore << " of " << kHolding << " holders closed to take the rest of them, "
            << closedAfter - closedBefore << " more for the fresh clients\n";
  EXPECT_EQ(answered, kFresh);
  EXPECT_LE(closedAfter - closedBefore, kFresh);
  holders.clear();
  fresh.clear();
  served.expectItemAnswered();
  const std::string errors = served.server->errors();
  EXPECT_NE(errors.find("html.fcgi: cannot take a connection: Too many open files\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find(h.said), std::string::npos) << errors;
  EXPECT_EQ(served.server->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Hostile, Holders, testing::Combine(testing::ValuesIn(kHolders), kLoops),
                         withLoops<Holder>);

// What one flooding peer sends, over and over, and whether html.fcgi ends
// its connections.
struct FloodCase {
  const char* name;
  std::string piece;
  bool endsInClose;
};

std::string times(const std::string& one, std::size_t size) {
  std::string piece;
  while (piece.size() < size)
    piece += one;
  return piece;
}

const FloodCase kFloods[] = {
    {"PipelinedGets", times(http::get("/cgi-bin/html.cgi?command=Quit"), 16 * 1024), false},
    {"PostsWithBodies",
     times("POST /cgi-bin/html.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\n\r\n" +
               std::string(4096, 'b'),
           16 * 1024),
     false},
    {"NotFound", times(http::get("/favicon.ico"), 16 * 1024), false},
    {"RefusedHeads", times("GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 16 * 1024), true},
    {"Http2Preface", times("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 16 * 1024), true},
};

// HTTP's answers: whole ones, each a status line and a head framed by its
// Content-Length.
void takeAnswers(std::string& in, std::string&, hostile::Flooded& f) {
  for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
    const std::size_t length = in.find("\r\nContent-Length: ");
    if (in.rfind("HTTP/1.1 ", 0) != 0 || length == std::string::npos || length > end) {
      ++f.wrong;
      in.clear();
      return;
    }
    const std::size_t size = end + 4 + std::stoul(in.substr(length + 18));
    if (in.size() < size) return;
    ++f.answers;
    in.erase(0, size);
  }
}

// A well-behaved client's kept connection: a request, its answer, a pause,
// until then; each answer's time, and the answers that are not the page.
hostile::Asked askInTurn(const std::string& where, Clock::time_point until) {
  hostile::Asked a;
  std::unique_ptr<http::Client> client;
  while (Clock::now() < until) {
    const auto start = Clock::now();
    if (!client) client = std::make_unique<http::Client>(fcgi::connectTo(where));
    http::Answer answer;
    if (client->send(http::get(kItem))) answer = client->read();
    a.latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (answer.status != 200 || answer.body != bodyOf("add-item-type-cd.txt")) {
      ++a.wrong;
      client.reset();
    }
    std::this_thread::sleep_for(500us);
  }
  std::sort(a.latencies.begin(), a.latencies.end());
  return a;
}

class Floods : public testing::TestWithParam<std::tuple<FloodCase, int>> {};

// Eight peers flood html.fcgi for two seconds while a kept connection
// asks: those whose heads are refused are closed, time and again; the
// others get their answers whole, each framed; the kept connection gets
// every answer exactly, and its median time stays near its median alone.
TEST_P(Floods, AnswerOthersInTurn) {
  const auto& [c, loops] = GetParam();
  HttpServer served(loops);
  ASSERT_TRUE(served.server->started());
  served.expectItemAnswered();
  const hostile::Asked alone = askInTurn(served.where, Clock::now() + 1s);
  const auto until = Clock::now() + 2s;
  hostile::Flooded all;
  std::thread flooders([&] { all = hostile::flood(served.where, c.piece, 8, until, takeAnswers); });
  const hostile::Asked asked = askInTurn(served.where, until);
  flooders.join();
  expectFloodJudged(c.name, loops, alone, asked, all, c.endsInClose);
  EXPECT_GT(all.answers, 0);
  served.expectCleanStop();
}

INSTANTIATE_TEST_SUITE_P(Hostile, Floods, testing::Combine(testing::ValuesIn(kFloods), kLoops),
                         withLoops<FloodCase>);

// Peers that pipeline requests for answers of 6 MB and never read them:
// html.fcgi holds no more than its budget for them and answers the rest
// 503, others meanwhile, and gives it all back when they leave. Peers that
// send heads of a mebibyte and no end hold at most the budget too.
TEST(Hostile, UnreadAnswersAndLongHeadsStayWithinTheBudget) {
#ifdef HTML_CGI_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in quarantine";
#endif
  constexpr long budgetKiB = 64 * 1024;
  HttpServer served(4, false, {"HTML_FCGI_MEMORY=64M"});
  ASSERT_TRUE(served.server->started());
  served.expectItemAnswered();
  const pid_t pid = served.server->pid();
  const long before = hostile::statusKiB(pid, "VmRSS");
  const std::string big =
      http::get("/cgi-bin/html.cgi?command=AddItem&Title=" + std::string(1'000'000, '"'));
  std::vector<std::unique_ptr<http::Client>> unread;
  for (int i = 0; i < 40; ++i) {
    unread.push_back(std::make_unique<http::Client>(http::connectWhenListening(served.where)));
    // One whose head the budget cannot hold, the answers before it having
    // taken it, is closed before all of it is sent.
    unread.back()->send(big);
  }
  std::vector<std::unique_ptr<http::Client>> heads;
  const std::string head = "GET /cgi-bin/html.cgi?" + std::string(1'000'000, 'q');
  for (int i = 0; i < 100; ++i) {
    heads.push_back(std::make_unique<http::Client>(http::connectWhenListening(served.where)));
    // A peer that html.fcgi has closed for the budget meanwhile takes no more.
    heads.back()->send(head);
  }
  std::this_thread::sleep_for(300ms);
  served.expectItemAnswered();
  const long peak = hostile::statusKiB(pid, "VmHWM");
  heads.clear();
  // Each unread peer gets its page, or 503 where the budget cannot hold its
  // answer, or, where answers or heads took the budget while its own head
  // was still coming, the end of its connection with nothing.
  int answered = 0, refused = 0, ended = 0;
  for (const auto& client : unread) {
    const http::Answer answer = client->read();
    if (answer.status == 200 && answer.body.size() > 6'000'000) ++answered;
    if (answer.status == 503) ++refused;
    if (answer.status == 0 && client->ends()) ++ended;
  }
  unread.clear();
  std::this_thread::sleep_for(2s);
  const long after = hostile::statusKiB(pid, "VmRSS");
  std::cout << answered << " answered, " << refused << " refused and " << ended
            << " ended of 40 unread 6 MB answers; "
            << "resident " << before << " KiB before, at most " << peak << " KiB, " << after
            << " KiB two seconds after\n";
  EXPECT_EQ(answered + refused + ended, 40);
  EXPECT_GE(answered, 1);
  EXPECT_GE(refused, 1);
  EXPECT_LE(peak, before + budgetKiB + 4 * 2048);
  EXPECT_LE(after, before + 4096);
  served.expectItemAnswered();
  served.expectCleanStop();
}

}  // namespace
