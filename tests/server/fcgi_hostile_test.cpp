// html.fcgi against hostile and broken peers of its socket: what they make
// it hold stays within its memory budget and goes back when they leave,
// peers that only hold connections cannot lock others out, and floods of
// records that carry no request end in a close while a well-behaved
// connection is answered beside them.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "built_responses.h"
#include "fcgi_checks.h"
#include "fcgi_client.h"
#include "hostile_peers.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace fcgi::checks;
using namespace std::chrono_literals;

constexpr int kOverloaded = 2;  // FCGI_END_REQUEST's protocol status FCGI_OVERLOADED

// As many open files as the test may have.
bool raiseFiles(rlim_t needed) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur >= needed;
}

constexpr char kStatusPath[] = "/html-fcgi-status";

// The tables run with one loop and with four, the default on a machine of
// 13 to 16 cores, where connections spread over the loops and the loop that
// takes a connection may hold none of those that could make room for it.
const auto kLoops = testing::Values(1, 4);

std::string loopsEnvironment(int loops) {
  return "HTML_FCGI_THREADS=" + std::to_string(loops);
}

// A row's name and its loops, as a case's name.
template <typename Row>
std::string withLoops(const testing::TestParamInfo<std::tuple<Row, int>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == 1 ? "OnOneLoop" : "OnFourLoops");
}

class LoopsOf : public testing::TestWithParam<int> {};

void expectCleanStop(fcgi::Server& server) {
  const int status = server.stop(SIGTERM);
  EXPECT_EQ(status, 0) << "wait status " << status;
  EXPECT_EQ(server.errors(), "");
}

// Parameters of a request begun and never ended: bytes of one pair, in
// records of 65,535.
std::string unfinishedParams(std::size_t bytes) {
  const std::string pairs = fcgi::pairs({{"HTTP_X", std::string(bytes, 'x')}});
  std::string s = fcgi::begin(1, false);
  for (std::size_t at = 0; at < pairs.size(); at += 65535)
    s += fcgi::record(fcgi::Params, 1, pairs.substr(at, 65535));
  return s;
}

// A request whose parameters are count empty pairs, each a pointer in the
// environment it would make.
std::string emptyPairs(std::size_t count) {
  std::string pairs;
  for (std::size_t i = 0; i < count; ++i)
    pairs += std::string(2, '\0');
  return fcgi::begin(1, false) + fcgi::stream(fcgi::Params, 1, pairs) +
         fcgi::stream(fcgi::Stdin, 1, "");
}

struct Burst {
  const char* name;
  int connections;
  std::string sent;  // by each, which then leaves
};

const Burst kBursts[] = {
    {"ParameterBlocks", 200, unfinishedParams(1'000'000)},
    {"EnvironmentsOfEmptyPairs", 200, emptyPairs(500'000)},
    {"ManySmallBlocks", 5000, unfinishedParams(60'000)},
};

void PrintTo(const Burst& b, std::ostream* os) {
  *os << b.name;
}

class Bursts : public testing::TestWithParam<std::tuple<Burst, int>> {};

// What a burst of connections made html.fcgi hold goes back within two
// seconds of their leaving, and requests are answered as before.
TEST_P(Bursts, LeaveNothingBehind) {
#ifdef HTML_CGI_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in quarantine";
#endif
  const auto& [b, loops] = GetParam();
  if (!raiseFiles(static_cast<rlim_t>(b.connections) + 100)) GTEST_SKIP() << "too few files";
  const auto server = startServer({kProcessQuery, loopsEnvironment(loops)});
  ASSERT_TRUE(server->started());
  for (int i = 0; i < 100; ++i)
    expectExact(server->ask("command=Quit"), expected("quit.txt"));
  const long before = hostile::statusKiB(server->pid(), "VmRSS");
  std::vector<int> fds;
  for (int i = 0; i < b.connections; ++i) {
    const int fd = fcgi::connectTo(server->socket());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fcgi::sendAll(fd, b.sent));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  const long during = hostile::statusKiB(server->pid(), "VmRSS");
  for (const int fd : fds)
    close(fd);
  std::this_thread::sleep_for(2s);
  const long after = hostile::statusKiB(server->pid(), "VmRSS");
  std::cout << b.connections << " connections of " << b.sent.size() << " bytes: resident " << before
            << " KiB before, " << during << " KiB with them, " << after
            << " KiB two seconds after they left\n";
  EXPECT_LE(after, before + 4096);
  expectExact(server->ask("command=AddItem&Type=CD"), expected("add-item-type-cd.txt"));
  expectCleanStop(*server);
}

INSTANTIATE_TEST_SUITE_P(Hostile, Bursts, testing::Combine(testing::ValuesIn(kBursts), kLoops),
                         withLoops<Burst>);

// Peers that ask for answers of 6 MB and never read them: html.fcgi holds no
// more than its budget for them, refuses the rest with FCGI_OVERLOADED,
// answers others meanwhile, and gives it all back when they leave.
TEST(Hostile, UnreadAnswersStayWithinTheBudget) {
#ifdef HTML_CGI_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in quarantine";
#endif
  constexpr long budgetKiB = 64 * 1024;
  const auto server = startServer({kProcessQuery, "HTML_FCGI_THREADS=4", "HTML_FCGI_MEMORY=64M"});
  ASSERT_TRUE(server->started());
  expectExact(server->ask("command=Quit"), expected("quit.txt"));
  const long before = hostile::statusKiB(server->pid(), "VmRSS");
  const std::string request =
      fcgi::request(1, "command=AddItem&Title=" + std::string(1'000'000, '"'));
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    const int fd = fcgi::connectTo(server->socket());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fcgi::sendAll(fd, request));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  expectExact(server->ask("command=AddItem&Type=CD"), expected("add-item-type-cd.txt"));
  const long peak = hostile::statusKiB(server->pid(), "VmHWM");
  int answered = 0, refused = 0;
  for (const int fd : fds) {
    const fcgi::Reply reply = fcgi::readReply(fd, 1);
    EXPECT_TRUE(reply.ended);
    if (reply.protocolStatus == 0 && reply.out.size() > 6'000'000) ++answered;
    if (reply.protocolStatus == kOverloaded && reply.out.empty()) ++refused;
    close(fd);
  }
  std::this_thread::sleep_for(2s);
  const long after = hostile::statusKiB(server->pid(), "VmRSS");
  std::cout << answered << " answered and " << refused << " refused of 40 unread 6 MB answers; "
            << "resident " << before << " KiB before, at most " << peak << " KiB, " << after
            << " KiB two seconds after\n";
  EXPECT_EQ(answered + refused, 40);
  EXPECT_GE(answered, 1);
  EXPECT_GE(refused, 1);
  // The budget, and a parameter block being read on each loop.
  EXPECT_LE(peak, before + budgetKiB + 4 * 2048);
  EXPECT_LE(after, before + 4096);
  expectCleanStop(*server);
}

// A call of the loop's that fails, made to fail once by strace: a connection
// that failed before it was taken is passed over without a word; any other
// failure to take one is said, and the connection waiting is taken 10 ms
// later; a connection that cannot be watched is closed, and said. The next
// connection is answered in every case.
struct Injected {
  const char* name;
  const char* fault;   // strace's -e inject, which counts each thread's calls
  int askedBefore;     // requests answered before the connection it falls on
  bool firstAnswered;  // that connection
  const char* says;    // the line on standard error, if any
};

// The loop's thread calls epoll_ctl once for each connection it takes, and
// again when an answer waits for the socket; four requests before make the
// fifth call the one on the connection of the test. strace counts each
// thread's calls: the main thread makes four as it makes the loop, which the
// faults must not fall on.
const Injected kInjected[] = {
    {"AcceptConnectionAborted", "accept4:error=ECONNABORTED:when=1", 0, true, nullptr},
    {"AcceptPermissionDenied", "accept4:error=EPERM:when=1", 0, true, nullptr},
    {"AcceptOutOfMemory", "accept4:error=ENOMEM:when=1", 0, true,
     "html.fcgi: cannot take a connection: Cannot allocate memory\n"},
    {"AcceptOutOfBuffers", "accept4:error=ENOBUFS:when=1", 0, true,
     "html.fcgi: cannot take a connection: No buffer space available\n"},
    {"AcceptOutOfFilesOfTheProcess", "accept4:error=EMFILE:when=1", 0, true,
     "html.fcgi: cannot take a connection: Too many open files\n"},
    {"AcceptOutOfFilesOfTheSystem", "accept4:error=ENFILE:when=1", 0, true,
     "html.fcgi: cannot take a connection: Too many open files in system\n"},
    {"WatchBeyondTheUsersWatches", "epoll_ctl:error=ENOSPC:when=5", 4, false,
     "html.fcgi: cannot watch a connection, closed it: No space left on device\n"},
    {"WatchForWritingOutOfMemory", "epoll_ctl:error=ENOMEM:when=6", 4, false,
     "html.fcgi: cannot watch a connection, closed it: Cannot allocate memory\n"},
};

void PrintTo(const Injected& c, std::ostream* os) {
  *os << c.name;
}

class FailedCall : public testing::TestWithParam<Injected> {};

TEST_P(FailedCall, CostsAtMostItsConnection) {
#if defined(HTML_CGI_EMULATOR) || defined(HTML_CGI_SANITIZED)
  GTEST_SKIP() << "strace traces the program itself";
#endif
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  const Injected& c = GetParam();
  char folder[] = "/tmp/html-fcgi-inject.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string wrapper = std::string(folder) + "/traced";
  ASSERT_TRUE(writeWrapper(wrapper, std::string("strace -D -f -qq -o /dev/null "
                                                "-e inject=") +
                                        c.fault));
  {
    fcgi::Server server(wrapper, {kProcessQuery, "HTML_FCGI_THREADS=1"});
    ASSERT_TRUE(server.started());
    for (int i = 0; i < c.askedBefore; ++i)
      expectExact(server.ask("command=Quit"), expected("quit.txt"));
    const int first = fcgi::connectTo(server.socket());
    ASSERT_GE(first, 0);
    // Closed, it may take no more of the request.
    const bool sent = fcgi::sendAll(first, fcgi::request(1, kBigQuery));
    EXPECT_TRUE(sent || !c.firstAnswered);
    // Read only once the socket has filled, so that the answer waits for it.
    std::this_thread::sleep_for(100ms);
    const fcgi::Reply reply = fcgi::readReply(first, 1);
    close(first);
    if (c.firstAnswered) {
      expectExact(reply, built::item({{"Title", kBigValue}}));
    } else {
      EXPECT_FALSE(reply.ended) << "answered";
    }
    expectExact(server.ask("command=Quit"), expected("quit.txt"));
    const int status = server.stop(SIGTERM);
    EXPECT_EQ(status, 0) << "wait status " << status;
    EXPECT_EQ(server.errors(), c.says == nullptr ? "" : c.says);
  }
  unlink(wrapper.c_str());
  rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(Injected, FailedCall, testing::ValuesIn(kInjected),
                         [](const auto& info) { return std::string(info.param.name); });

// With its address space limited below what its budget allows, allocations
// fail: each failure ends the connection being served, with a line on
// standard error, and the program answers others as before.
TEST(Hostile, AFailedAllocationEndsOneConnection) {
#ifdef HTML_CGI_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve far more address space than any limit allows";
#endif
  const auto server = startServer({kProcessQuery, "HTML_FCGI_THREADS=1", "HTML_FCGI_MEMORY=4G"});
  ASSERT_TRUE(server->started());
  expectExact(server->ask("command=Quit"), expected("quit.txt"));
  const long size = hostile::statusKiB(server->pid(), "VmSize");
  const rlimit space{static_cast<rlim_t>(size + 48 * 1024) * 1024,
                     static_cast<rlim_t>(size + 48 * 1024) * 1024};
  ASSERT_EQ(prlimit(server->pid(), RLIMIT_AS, &space, nullptr), 0) << std::strerror(errno);
  const std::string request =
      fcgi::request(1, "command=AddItem&Title=" + std::string(1'000'000, '"'));
  std::vector<int> fds;
  int ended = 0;
  for (int i = 0; i < 20; ++i) {
    const int fd = fcgi::connectTo(server->socket());
    ASSERT_GE(fd, 0);
    fcgi::sendAll(fd, request);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  expectExact(server->ask("command=Quit"), expected("quit.txt"));
  for (const int fd : fds) {
    if (!fcgi::readReply(fd, 1).ended) ++ended;
    close(fd);
  }
  std::cout << ended << " of 20 connections ended for want of memory\n";
  EXPECT_GE(ended, 1);
  EXPECT_TRUE(server->running());
  expectExact(server->ask("command=AddItem&Type=CD"), expected("add-item-type-cd.txt"));
  // The line comes at most once a second, so once or twice here.
  const std::string line = "html.fcgi: out of memory: a connection was closed\n";
  const std::string errors = server->errors();
  EXPECT_TRUE(errors == line || errors == line + line) << errors;
  const int status = server->stop(SIGTERM);
  EXPECT_EQ(status, 0) << "wait status " << status;
}

// A free TCP port on loopback, as the kernel picks one.
int freeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof in;
  bind(fd, reinterpret_cast<sockaddr*>(&in), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size);
  close(fd);
  return ntohs(in.sin_port);
}

// The bytes queued for sending on the loopback TCP socket from port local to
// port remote, from /proc/net/tcp; -1 when there is none.
long queuedFromTo(int local, int remote) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    unsigned localPort = 0, remotePort = 0, state = 0;
    unsigned long tx = 0;
    if (std::sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%x %x %lx", &localPort, &remotePort, &state,
                    &tx) == 4 &&
        static_cast<int>(localPort) == local && static_cast<int>(remotePort) == remote) {
      return static_cast<long>(tx);
    }
  }
  return -1;
}

// An answer that a TCP peer does not take stays in html.fcgi, where its
// budget and deadline hold, not in the kernel: the socket queues about
// 128 KiB of it, and when the peer is closed at its deadline, the rest is
// dropped with a reset, not sent on after the close.
TEST(Hostile, TcpAnswerNotTakenEndsWithAReset) {
  const int port = freeTcpPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  fcgi::Server server(HTML_FCGI_PATH, {kProcessQuery, "HTML_FCGI_LISTEN=" + address}, -1);
  ASSERT_TRUE(server.started());
  // A peer whose own kernel takes little of the answer for it.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  for (int i = 0; i < 500 && !connected; ++i) {
    connected = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (!connected) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(connected);
  sockaddr_in own{};
  socklen_t size = sizeof own;
  getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size);
  ASSERT_TRUE(
      fcgi::sendAll(fd, fcgi::request(1, "command=AddItem&Title=" + std::string(1'000'000, '"'))));
  std::this_thread::sleep_for(500ms);
  const long queued = queuedFromTo(port, ntohs(own.sin_port));
  std::cout << "queued in the kernel for a peer that takes nothing: " << queued << " bytes\n";
  EXPECT_GE(queued, 0);
  EXPECT_LE(queued, 256 * 1024);
  // The 5 s in which it must take 64 KiB (its kernel takes a few), the
  // tick's second, and time to spare.
  std::this_thread::sleep_for(7500ms);
  EXPECT_EQ(queuedFromTo(port, ntohs(own.sin_port)), -1) << "still sending after the close";
  char piece[4096];
  ssize_t n = 0;
  while ((n = read(fd, piece, sizeof piece)) > 0) {
  }
  EXPECT_TRUE(n < 0 && errno == ECONNRESET) << "read " << n << ": " << std::strerror(errno);
  close(fd);
  const int status = server.stop(SIGTERM);
  EXPECT_EQ(status, 0) << "wait status " << status;
}

// Out of file descriptors, a new connection is answered, and costs one of
// those that hold the descriptors, never itself: the one idle longest, or
// open longest with nothing read, once past a quarter second; with none of
// those, the one whose request has been arriving longest, once past a second.
// The holders fill the descriptors and the backlog first; those of them that
// find none of their kind old enough wait, and html.fcgi says it cannot take
// a connection. Then fresh clients each connect and write their request a
// moment later, as a web server does once its connect completes.
enum class Transport { Unix, Tcp };

struct Holder {
  const char* name;
  Transport transport;
  std::string sent;  // by each of the peers holding the descriptors
  bool readsAnswer;  // a kept connection, idle after its answer
  const char* said;  // when they make room
};

const std::string kBegun = fcgi::begin(1, false) + fcgi::record(fcgi::Params, 1, "\x01");
const char kIdleClosed[] =
    "html.fcgi: out of file descriptors: closing the connections idle longest";
const char kSlowClosed[] =
    "html.fcgi: out of file descriptors: closing the requests arriving slowest";

const Holder kHolders[] = {
    {"Nothing", Transport::Unix, "", false, kIdleClosed},
    {"NothingTcp", Transport::Tcp, "", false, kIdleClosed},
    {"KeptConnection", Transport::Unix, fcgi::request(1, "command=Quit", true), true, kIdleClosed},
    {"KeptConnectionTcp", Transport::Tcp, fcgi::request(1, "command=Quit", true), true,
     kIdleClosed},
    {"RecordOfAnotherRequest", Transport::Unix, fcgi::record(fcgi::Stdin, 9, ""), false,
     kIdleClosed},
    {"ManagementRecord", Transport::Unix,
     fcgi::record(fcgi::GetValues, 0, fcgi::pairs({{"FCGI_MAX_CONNS", ""}})), false, kIdleClosed},
    {"RequestBegun", Transport::Unix, kBegun, false, kSlowClosed},
    {"RequestBegunTcp", Transport::Tcp, kBegun, false, kSlowClosed},
};

void PrintTo(const Holder& h, std::ostream* os) {
  *os << h.name;
}

class Holders : public testing::TestWithParam<std::tuple<Holder, int>> {};

TEST_P(Holders, CostOneEachForANewConnection) {
  const auto& [h, loops] = GetParam();
  constexpr int kLimit = 200, kHolding = 300, kFresh = 20;
  if (!raiseFiles(kHolding + kFresh + 100)) GTEST_SKIP() << "too few files";
  std::vector<std::string> environment = {kProcessQuery, loopsEnvironment(loops)};
  if (h.transport == Transport::Tcp)
    environment.push_back("HTML_FCGI_LISTEN=127.0.0.1:" + std::to_string(freeTcpPort()));
  fcgi::Server server(HTML_FCGI_PATH, environment,
                      h.transport == Transport::Tcp ? std::optional<int>(-1) : std::nullopt);
  ASSERT_TRUE(server.started());
  const std::string where =
      h.transport == Transport::Tcp ? environment.back().substr(17) : server.socket();
  fcgi::Reply first;
  for (int i = 0; i < 500 && !first.ended; ++i) {
    first = fcgi::ask(where, "command=Quit");
    if (!first.ended) std::this_thread::sleep_for(10ms);
  }
  expectExact(first, expected("quit.txt"));
  const rlimit few{kLimit, kLimit};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);

  std::vector<int> holders;
  for (int i = 0; i < kHolding; ++i) {
    const int fd = fcgi::connectTo(where, 5);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(fcgi::sendAll(fd, h.sent));
    holders.push_back(fd);
  }
  if (h.readsAnswer) {
    for (const int fd : holders)
      EXPECT_TRUE(fcgi::readReply(fd, 1).ended);
  }
  std::this_thread::sleep_for(1200ms);
  int closedBefore = 0;
  for (const int fd : holders)
    closedBefore += hostile::closedByPeer(fd) ? 1 : 0;

  // All connected at once, so that each takes a descriptor of its own.
  const std::chrono::microseconds gaps[] = {0us, 50us, 200us, 1000us};
  std::vector<int> fresh;
  for (int i = 0; i < kFresh; ++i) {
    const int fd = fcgi::connectTo(where, 5);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fresh.push_back(fd);
  }
  for (int i = 0; i < kFresh; ++i) {
    std::this_thread::sleep_for(gaps[i % 4]);
    ASSERT_TRUE(fcgi::sendAll(fresh[i], fcgi::request(1, "command=AddItem&Type=CD")));
  }
  int answered = 0;
  for (const int fd : fresh) {
    const fcgi::Reply reply = fcgi::readReply(fd, 1);
    answered += reply.ended && reply.out == expected("add-item-type-cd.txt") ? 1 : 0;
    close(fd);
  }
  int closedAfter = 0;
  for (const int fd : holders)
    closedAfter += hostile::closedByPeer(fd) ? 1 : 0;
  std::cout << h.name << ": " << answered << " of " << kFresh << " fresh clients answered; "
            << closedBefore << " of " << kHolding << " holders closed to take the rest of them, "
            << closedAfter - closedBefore << " more for the fresh clients\n";
  EXPECT_EQ(answered, kFresh);
  // One each; on several loops, two woken by the same connection may each
  // find the shortage and make room (seen once, 21 for 20, on two slow CPUs
  // under the sanitizers).
  EXPECT_LE(closedAfter - closedBefore, kFresh + (loops - 1));
  for (const int fd : holders)
    close(fd);
  expectExact(fcgi::ask(where, "command=Quit"), expected("quit.txt"));
  const std::string errors = server.errors();
  EXPECT_NE(errors.find("html.fcgi: cannot take a connection: Too many open files\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find(h.said), std::string::npos) << errors;
  const int status = server.stop(SIGTERM);
  EXPECT_EQ(status, 0) << "wait status " << status;
}

INSTANTIATE_TEST_SUITE_P(Hostile, Holders, testing::Combine(testing::ValuesIn(kHolders), kLoops),
                         withLoops<Holder>);

// Kept connections that each, after an ordinary request, send the header of
// a record of 65,535 bytes and no more make html.fcgi hold nothing for it,
// and are closed at the request deadline: others are answered meanwhile,
// never refused for the budget.
TEST_P(LoopsOf, RecordHeadersHoldNothing) {
  const int loops = GetParam();
  const auto server = startServer({kProcessQuery, loopsEnvironment(loops), "HTML_FCGI_MEMORY=2M",
                                   std::string("HTML_FCGI_STATUS_PATH=") + kStatusPath});
  ASSERT_TRUE(server->started());
  const std::string header = fcgi::record(fcgi::Stdin, 9, std::string(65535, 's')).substr(0, 8);
  std::vector<int> kept;
  for (int i = 0; i < 40; ++i) {
    kept.push_back(fcgi::connectTo(server->socket()));
    ASSERT_TRUE(fcgi::sendAll(kept.back(), fcgi::request(1, "command=Quit", true)));
    ASSERT_TRUE(fcgi::readReply(kept.back(), 1).ended);
    ASSERT_TRUE(fcgi::sendAll(kept.back(), header));
  }
  const auto sent = Clock::now();
  std::this_thread::sleep_for(200ms);
  auto status = statusFields(server->socket(), kStatusPath);
  EXPECT_EQ(status["connections idle"], "40");
  EXPECT_LE(std::atol(status["budget held"].c_str()), 2 * loops * 64 * 1024);
  expectExact(server->ask("command=AddItem&Type=CD"), expected("add-item-type-cd.txt"));
  // The request deadline, the tick's second, and time to spare.
  int closed = 0;
  for (const int fd : kept) {
    closed += fcgi::endsConnection(fd) ? 1 : 0;
    close(fd);
  }
  const double after = std::chrono::duration<double>(Clock::now() - sent).count();
  std::cout << closed << " of 40 closed, the last " << after << " s after its header\n";
  EXPECT_EQ(closed, 40);
  EXPECT_LT(after, 6.5);
  status = statusFields(server->socket(), kStatusPath);
  EXPECT_EQ(status["closed at the request deadline"], "40");
  EXPECT_EQ(status["requests refused"], "0");
  expectCleanStop(*server);
}

// Out of descriptors, a new connection costs an idle one before a fresh
// one, whichever is older and whichever loop holds it: the fresh holders,
// connected first, all stay open while the new clients are answered.
TEST_P(LoopsOf, ReclaimTakesIdleConnectionsBeforeFreshOnes) {
  const int loops = GetParam();
  constexpr int kFreshHolders = 30, kIdleHolders = 30, kNew = 5;
  if (!raiseFiles(200)) GTEST_SKIP() << "too few files";
  const auto server = startServer({kProcessQuery, loopsEnvironment(loops)});
  ASSERT_TRUE(server->started());
  // The first answer's connection is gone from the server before its
  // descriptors are counted: one left open would be one more free after.
  const int first = fcgi::connectTo(server->socket());
  ASSERT_TRUE(fcgi::sendAll(first, fcgi::request(1, "command=Quit")));
  expectExact(fcgi::readReply(first, 1), expected("quit.txt"));
  ASSERT_TRUE(fcgi::endsConnection(first));
  close(first);
  const rlim_t limit = limitLeaving(server->pid(), kFreshHolders + kIdleHolders);
  const rlimit few{limit, limit};
  ASSERT_EQ(prlimit(server->pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);
  std::vector<int> fresh, idle;
  for (int i = 0; i < kFreshHolders; ++i)
    fresh.push_back(fcgi::connectTo(server->socket()));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < kIdleHolders; ++i) {
    idle.push_back(fcgi::connectTo(server->socket()));
    ASSERT_TRUE(fcgi::sendAll(idle.back(), fcgi::request(1, "command=Quit", true)));
    ASSERT_TRUE(fcgi::readReply(idle.back(), 1).ended);
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < kNew; ++i) {
    const int fd = fcgi::connectTo(server->socket());
    ASSERT_TRUE(fcgi::sendAll(fd, fcgi::request(1, "command=AddItem&Type=CD")));
    expectExact(fcgi::readReply(fd, 1), expected("add-item-type-cd.txt"));
    close(fd);
  }
  int freshClosed = 0, idleClosed = 0;
  for (const int fd : fresh)
    freshClosed += hostile::closedByPeer(fd) ? 1 : 0;
  for (const int fd : idle)
    idleClosed += hostile::closedByPeer(fd) ? 1 : 0;
  EXPECT_EQ(freshClosed, 0);
  EXPECT_GE(idleClosed, 1);
  EXPECT_LE(idleClosed, kNew);
  for (const int fd : fresh)
    close(fd);
  for (const int fd : idle)
    close(fd);
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Hostile, LoopsOf, kLoops, [](const auto& info) {
  return info.param == 1 ? "OneLoop" : "FourLoops";
});

// Out of descriptors, the loop that takes a new connection may hold none of
// those that could make room: it asks the loop that does. One loop is
// stalled while the holders connect, so that the other takes them all; the
// new client then comes to the first, which the kernel wakes first.
TEST(Hostile, ReclaimCrossesLoops) {
#if defined(HTML_CGI_EMULATOR)
  GTEST_SKIP() << "ptrace stops the emulator's thread, not the program's";
#endif
  const auto server = startServer({kProcessQuery, "HTML_FCGI_THREADS=2"});
  ASSERT_TRUE(server->started());
  expectExact(server->ask("command=Quit"), expected("quit.txt"));
  std::vector<int> holders;
  {
    const Stalled stalled(server->pid(), "loop 0");
    ASSERT_TRUE(stalled.stopped());
    for (int i = 0; i < 50; ++i) {
      holders.push_back(fcgi::connectTo(server->socket()));
      ASSERT_TRUE(fcgi::sendAll(holders.back(), fcgi::request(1, "command=Quit", true)));
      ASSERT_TRUE(fcgi::readReply(holders.back(), 1).ended);
    }
  }
  std::this_thread::sleep_for(300ms);
  const rlim_t open = limitLeaving(server->pid(), 0);
  const rlimit full{open, open};
  ASSERT_EQ(prlimit(server->pid(), RLIMIT_NOFILE, &full, nullptr), 0) << std::strerror(errno);
  const auto asked = Clock::now();
  const int fd = fcgi::connectTo(server->socket(), 3);
  ASSERT_TRUE(fcgi::sendAll(fd, fcgi::request(1, "command=AddItem&Type=CD")));
  expectExact(fcgi::readReply(fd, 1), expected("add-item-type-cd.txt"));
  close(fd);
  EXPECT_LT(Clock::now() - asked, 1s);
  int closed = 0;
  for (const int holder : holders) {
    closed += hostile::closedByPeer(holder) ? 1 : 0;
    close(holder);
  }
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(server->errors(),
            "html.fcgi: out of file descriptors: closing the connections idle longest\n");
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

// A reader of standard error that takes nothing (a full pipe, a terminal
// held by Ctrl-S) holds no loop up: what html.fcgi has to say is dropped,
// and it answers and stops as ever.
TEST(Hostile, AStandardErrorThatTakesNothingHoldsNothingUp) {
  char folder[] = "/tmp/html-fcgi-stderr.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/stderr", wrapper = std::string(folder) + "/run";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  const std::string junk(4096, 'j');
  while (write(filler, junk.data(), junk.size()) > 0) {
  }
  close(filler);
  ASSERT_TRUE(writeWrapper(wrapper, "2>" + fifo));
  {
    fcgi::Server server(wrapper, {kProcessQuery, "HTML_FCGI_THREADS=1"});
    ASSERT_TRUE(server.started());
    fcgi::Reply first;
    for (int i = 0; i < 500 && !first.ended; ++i) {
      first = server.ask("command=Quit");
      if (!first.ended) std::this_thread::sleep_for(10ms);
    }
    expectExact(first, expected("quit.txt"));
    // Out of descriptors with none to close: it says it cannot take one.
    const rlim_t open = limitLeaving(server.pid(), 0);
    rlimit files{};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &files), 0);
    const rlimit full{open, files.rlim_max};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &full, nullptr), 0);
    const int waiting = fcgi::connectTo(server.socket(), 3);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &files, nullptr), 0);
    ASSERT_TRUE(fcgi::sendAll(waiting, fcgi::request(1, "command=Quit")));
    expectExact(fcgi::readReply(waiting, 1), expected("quit.txt"));
    close(waiting);
    const auto signalled = Clock::now();
    const int status = server.stop(SIGTERM, 3s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_LT(Clock::now() - signalled, 1s);
  }
  close(reader);
  unlink(wrapper.c_str());
  unlink(fifo.c_str());
  rmdir(folder);
}

struct FloodCase {
  const char* name;
  hostile::Flood kind;
  bool endsInClose;  // html.fcgi ends the flooders' connections
};

const FloodCase kFloods[] = {
    {"UnknownTypeRecords", hostile::Flood::UnknownType, true},
    {"GetValues", hostile::Flood::GetValues, true},
    {"BeginAndAbort", hostile::Flood::BeginAbort, true},
    {"PipelinedRequests", hostile::Flood::Pipelined, false},
};

void PrintTo(const FloodCase& f, std::ostream* os) {
  *os << f.name;
}

class Floods : public testing::TestWithParam<std::tuple<FloodCase, int>> {};

// Eight peers flood html.fcgi for two seconds while a kept connection asks:
// those whose records carry no request are closed, time and again; the
// pipelining ones get their answers whole; the kept connection gets every
// answer exactly, and as soon as it would alone but for a turn of each peer:
// its median latency is judged against its median in a second alone, just
// before.
TEST_P(Floods, EndInACloseWhileOthersAreAnswered) {
  const auto& [c, loops] = GetParam();
  const auto server = startServer({kProcessQuery, loopsEnvironment(loops)});
  ASSERT_TRUE(server->started());
  const std::string page = expected("add-item-type-cd.txt");
  const hostile::Asked alone =
      hostile::askInTurn(server->socket(), "command=AddItem&Type=CD", page, Clock::now() + 1s);
  const auto until = Clock::now() + 2s;
  hostile::Flooded flooded;
  std::thread flooders(
      [&] { flooded = hostile::flood(server->socket(), c.kind, 8, until, expected("quit.txt")); });
  const hostile::Asked asked =
      hostile::askInTurn(server->socket(), "command=AddItem&Type=CD", page, until);
  flooders.join();
  expectFloodJudged(c.name, loops, alone, asked, flooded, c.endsInClose);
  expectCleanStop(*server);
}

INSTANTIATE_TEST_SUITE_P(Hostile, Floods, testing::Combine(testing::ValuesIn(kFloods), kLoops),
                         withLoops<FloodCase>);

}  // namespace
