// html.fcgi's own record layer and event loops: the records it answers
// itself, requests in records of any size, idle connections that hold no
// thread, and peers that stall.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "built_responses.h"
#include "fcgi_checks.h"
#include "fcgi_client.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace fcgi::checks;

struct Record {
  int type = -1;
  int id = -1;
  std::string content;
};

// The next record on fd, or type -1 when the connection ends first.
Record readRecord(int fd) {
  Record r;
  unsigned char header[8];
  if (!fcgi::readExactly(fd, reinterpret_cast<char*>(header), sizeof header)) return r;
  std::string content((header[4] << 8 | header[5]) + header[6], '\0');
  if (!fcgi::readExactly(fd, content.data(), content.size())) return r;
  content.resize(header[4] << 8 | header[5]);
  return {header[1], header[2] << 8 | header[3], content};
}

std::string endRequest(int appStatus, unsigned char protocolStatus) {
  return {0, 0, 0, static_cast<char>(appStatus), static_cast<char>(protocolStatus), 0, 0, 0};
}

constexpr unsigned char kUnknownType = 11;
constexpr unsigned char kGetValuesResult = 10;
constexpr unsigned char kCantMpxConn = 1;
constexpr unsigned char kUnknownRole = 3;

// The pairs of request 1 for query, in records of at most size bytes each.
std::string paramsInPieces(std::uint16_t id, const std::string& query, std::size_t size) {
  const std::string pairs = fcgi::pairs(fcgi::requestVariables(query));
  std::string s;
  for (std::size_t at = 0; at < pairs.size(); at += size)
    s += fcgi::record(fcgi::Params, id, pairs.substr(at, size));
  return s + fcgi::record(fcgi::Params, id, "");
}

struct Exchange {
  const char* name;
  std::string sent;  // on a fresh connection
  Record reply;      // the record that comes first
  bool begins7;      // sent begins request 7, which the rest of it then completes
};

const std::string kQuit7 = fcgi::request(7, "command=Quit", true);

const Exchange kExchanges[] = {
    {"GetValues",
     fcgi::record(fcgi::GetValues, 0,
                  fcgi::pairs({{"FCGI_MPXS_CONNS", ""}, {"FCGI_UNHEARD_OF", ""}})),
     {kGetValuesResult, 0, fcgi::pairs({{"FCGI_MPXS_CONNS", "0"}})},
     false},
    // Asked again and again, each value is answered once: one record holds them.
    {"GetValuesAskedOverAndOver",
     fcgi::record(fcgi::GetValues, 0, fcgi::pairs(fcgi::Variables(3800, {"FCGI_MPXS_CONNS", ""}))),
     {kGetValuesResult, 0, fcgi::pairs({{"FCGI_MPXS_CONNS", "0"}})},
     false},
    {"UnknownManagementType",
     fcgi::record(42, 0, "what"),
     {kUnknownType, 0, std::string(1, '\x2a') + std::string(7, '\0')},
     false},
    {"SecondRequestOnABusyConnection",
     fcgi::begin(7, true) + fcgi::begin(8, false),
     {fcgi::EndRequest, 8, endRequest(1, kCantMpxConn)},
     true},
    {"UnknownRoleOnAKeptConnection",
     fcgi::begin(3, true, 2),
     {fcgi::EndRequest, 3, endRequest(1, kUnknownRole)},
     false},
    {"AbortBeforeTheEndOnAKeptConnection",
     fcgi::begin(3, true) + paramsInPieces(3, "command=Quit", 1000) +
         fcgi::record(fcgi::AbortRequest, 3, ""),
     {fcgi::EndRequest, 3, endRequest(1, 0)},
     false},
};

class RecordLayer : public testing::TestWithParam<Exchange> {};

// What the record layer answers itself, and that the connection goes on.
TEST_P(RecordLayer, AnswersAndGoesOn) {
  const auto server = startServer();
  ASSERT_TRUE(server->started());
  const int fd = fcgi::connectTo(server->socket());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(fcgi::sendAll(fd, GetParam().sent));
  const Record r = readRecord(fd);
  EXPECT_EQ(r.type, GetParam().reply.type);
  EXPECT_EQ(r.id, GetParam().reply.id);
  EXPECT_EQ(r.content, GetParam().reply.content);
  // Then request 7 on the same connection is answered.
  const std::string rest =
      GetParam().begins7 ? paramsInPieces(7, "command=Quit", 100) + fcgi::stream(fcgi::Stdin, 7, "")
                         : kQuit7;
  ASSERT_TRUE(fcgi::sendAll(fd, rest));
  expectExact(fcgi::readReply(fd, 7), expected("quit.txt"));
  close(fd);
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_EQ(server->errors(), "");
}

// FCGI_GET_VALUES gives the connections html.fcgi takes as a number, and as
// many requests: a connection carries one at a time.
TEST(GetValues, MaxConnsAndMaxReqsAreTheOpenFileLimit) {
  const auto server = startServer();
  ASSERT_TRUE(server->started());
  for (const std::string name : {"FCGI_MAX_CONNS", "FCGI_MAX_REQS"}) {
    SCOPED_TRACE(name);
    const int fd = fcgi::connectTo(server->socket());
    ASSERT_TRUE(fcgi::sendAll(fd, fcgi::record(fcgi::GetValues, 0, fcgi::pairs({{name, ""}}))));
    const Record r = readRecord(fd);
    ASSERT_EQ(r.type, kGetValuesResult);
    ASSERT_GT(r.content.size(), 2 + name.size());
    EXPECT_EQ(r.content.substr(2, name.size()), name);
    EXPECT_GE(std::atol(r.content.substr(2 + name.size()).c_str()), 1024) << r.content;
    close(fd);
  }
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

void PrintTo(const Exchange& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Own, RecordLayer, testing::ValuesIn(kExchanges),
                         [](const auto& info) { return std::string(info.param.name); });

struct Split {
  const char* name;
  std::size_t paramsRecord;  // the most bytes of pairs in one PARAMS record
  std::string input;         // standard input, in records of 1,000 bytes
  std::size_t write;         // the most bytes in one write, each after a short pause
};

const Split kSplits[] = {
    {"ParamsInOneByteRecords", 1, "", 1 << 20},
    {"StdinInManyRecords", 65535, std::string(200'000, 's'), 1 << 20},
    {"OneByteAtATime", 7, "body", 1},
    {"SevenBytesAtATime", 100, std::string(3000, 'b'), 7},
};

class Pieces : public testing::TestWithParam<Split> {};

// A request in records and writes of any size is answered as a whole one is.
TEST_P(Pieces, AnswerAsAWholeRequest) {
  const auto server = startServer();
  ASSERT_TRUE(server->started());
  const Split& c = GetParam();
  std::string bytes =
      fcgi::begin(1, false) + paramsInPieces(1, "command=AddItem&Type=CD", c.paramsRecord);
  for (std::size_t at = 0; at < c.input.size(); at += 1000)
    bytes += fcgi::record(fcgi::Stdin, 1, c.input.substr(at, 1000));
  bytes += fcgi::record(fcgi::Stdin, 1, "");
  const int fd = fcgi::connectTo(server->socket());
  ASSERT_GE(fd, 0);
  for (std::size_t at = 0; at < bytes.size(); at += c.write) {
    ASSERT_TRUE(fcgi::sendAll(fd, bytes.substr(at, c.write)));
    if (c.write < bytes.size()) std::this_thread::sleep_for(200us);
  }
  expectExact(fcgi::readReply(fd, 1), expected("add-item-type-cd.txt"));
  close(fd);
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_EQ(server->errors(), "");
}

void PrintTo(const Split& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Any, Pieces, testing::ValuesIn(kSplits),
                         [](const auto& info) { return std::string(info.param.name); });

// One event loop, with a thousand kept connections idle and a thousand that
// never sent anything, still answers a fresh connection at once: none of
// them holds the loop. (With a thread waiting on each kept connection, the
// fresh one would wait for a thousand of them.)
TEST(IdleConnections, DoNotDelayAFreshRequest) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2100) GTEST_SKIP() << "the test may not open 2,100 files";
  const auto server = startServer({kProcessQuery, "HTML_FCGI_THREADS=1"});
  ASSERT_TRUE(server->started());
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int kept = fcgi::connectTo(server->socket());
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(fcgi::sendAll(kept, fcgi::request(1, "command=Quit", true)));
    ASSERT_TRUE(fcgi::readReply(kept, 1).ended);
    idle.push_back(kept);
    idle.push_back(fcgi::connectTo(server->socket()));
  }
  const auto asked = Clock::now();
  expectExact(server->ask("command=AddItem&Type=CD"), expected("add-item-type-cd.txt"));
  std::cout << "a fresh request beside 2,000 idle connections on one loop: answered in "
            << std::chrono::duration<double, std::milli>(Clock::now() - asked).count() << " ms\n";
  for (const int fd : {idle.front(), idle[998]}) {
    ASSERT_TRUE(fcgi::sendAll(fd, fcgi::request(2, "", true)));
    expectExact(fcgi::readReply(fd, 2), expected("empty.txt"));
  }
  for (const int fd : idle)
    close(fd);
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_EQ(server->errors(), "");
}

// A peer that stops inside a record, or connects and sends nothing, is closed
// after 5 seconds (the sweep runs each second); a kept connection idle
// between requests is not.
TEST(Stall, PartialRequestsAreClosedAfterTheTimeout) {
  const auto server = startServer({kProcessQuery, "HTML_FCGI_THREADS=1"});
  ASSERT_TRUE(server->started());
  const int kept = fcgi::connectTo(server->socket(), 15);
  ASSERT_TRUE(fcgi::sendAll(kept, fcgi::request(1, "command=Quit", true)));
  ASSERT_TRUE(fcgi::readReply(kept, 1).ended);
  const int partial = fcgi::connectTo(server->socket(), 15);
  const int silent = fcgi::connectTo(server->socket(), 15);
  const auto start = Clock::now();
  ASSERT_TRUE(fcgi::sendAll(partial, fcgi::request(1, "command=Quit").substr(0, 20)));
  for (const int fd : {partial, silent}) {
    EXPECT_TRUE(fcgi::endsConnection(fd));
    const double after = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "closed after " << after << " s\n";
    EXPECT_GE(after, 4.9);
    close(fd);
  }
  // Meanwhile the loop answers others.
  expectExact(server->ask("command=Quit"), expected("quit.txt"));
  ASSERT_TRUE(fcgi::sendAll(kept, fcgi::request(2, "command=Quit", true)));
  expectExact(fcgi::readReply(kept, 2), expected("quit.txt"));
  close(kept);
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

// More than html.fcgi's socket holds for its peer before it waits (64 KiB,
// which the kernel counts double): unix sockets' default send buffer.
std::size_t sendBuffer() {
  std::ifstream file("/proc/sys/net/core/wmem_default");
  std::size_t bytes = 0;
  return file >> bytes ? bytes : 212992;
}

// The STDOUT content of request 1's answer in bytes, and whether it ended.
std::pair<std::string, bool> stdoutOf(const std::string& bytes) {
  std::string out;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const std::size_t size = byte(4) << 8 | byte(5);
    if (byte(1) == fcgi::Stdout) out.append(bytes, at + 8, size);
    if (byte(1) == fcgi::EndRequest) return {out, true};
    at += 8 + size + byte(6);
  }
  return {out, false};
}

// A client that takes a long answer slowly but steadily is not taken for a
// stalled one, though the socket is writable again only once it has drained
// by much of its size: here, more than the timeout after the first write.
TEST(Stall, AnAnswerTakenSlowlyIsNotCutOff) {
  const auto server = startServer({kProcessQuery, "HTML_FCGI_THREADS=1"});
  ASSERT_TRUE(server->started());
  const std::size_t buffer = sendBuffer();
  const std::string value(buffer + 64 * 1024, 'x');
  const int fd = fcgi::connectTo(server->socket(), 30);
  ASSERT_TRUE(fcgi::sendAll(fd, fcgi::request(1, "command=AddItem&Title=" + value)));
  // Most of the buffer over 8 seconds, then the rest at once.
  const std::size_t slowly = buffer * 8 / 10, step = slowly / 80;
  std::string got;
  char piece[64 * 1024];
  while (got.size() < slowly) {
    std::this_thread::sleep_for(100ms);
    const ssize_t n = read(fd, piece, step);
    ASSERT_GT(n, 0) << "closed after " << got.size() << " bytes";
    got.append(piece, static_cast<std::size_t>(n));
  }
  for (ssize_t n; (n = read(fd, piece, sizeof piece)) > 0;)
    got.append(piece, static_cast<std::size_t>(n));
  close(fd);
  const auto [out, ended] = stdoutOf(got);
  EXPECT_TRUE(ended) << "no FCGI_END_REQUEST after " << got.size() << " bytes";
  const std::string expected = built::item({{"Title", value}});
  EXPECT_TRUE(out == expected) << firstDifference(out, expected);
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

}  // namespace
