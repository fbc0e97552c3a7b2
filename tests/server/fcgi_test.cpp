// html.fcgi as FastCGI servers run it: request parameters, kept connections,
// clients that go away, malformed records, stopping and a wrong setup.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "built_responses.h"
#include "fcgi_checks.h"
#include "fcgi_client.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace fcgi::checks;

// Each test has an html.fcgi of its own, which must afterwards stop on
// SIGTERM without a word on standard error.
class FastCgi : public testing::Test {
 protected:
  void SetUp() override {
    server_ = startServer();
    ASSERT_TRUE(server_->started());
  }
  void TearDown() override {
    // A skipped test may end before the program has even begun its main.
    if (IsSkipped()) return;
    ASSERT_TRUE(server_->running()) << "html.fcgi ended during the test:\n" << server_->errors();
    const int status = server_->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(server_->errors(), "");
  }

  // A connection the server keeps, left idle after one request answered on it.
  int keptConnection() {
    const int kept = fcgi::connectTo(server_->socket());
    EXPECT_TRUE(fcgi::sendAll(kept, fcgi::request(1, "command=Quit", true)));
    expectExact(fcgi::readReply(kept, 1), expected("quit.txt"));
    return kept;
  }

  // A kept connection answers once more, then is closed.
  void expectStillAnswered(int kept) {
    EXPECT_TRUE(fcgi::sendAll(kept, fcgi::request(2, "command=Quit", true)));
    expectExact(fcgi::readReply(kept, 2), expected("quit.txt"));
    close(kept);
  }

  // A normal request, answered exactly.
  void expectNormalRequestAnswered() {
    expectExact(server_->ask("command=AddItem&Type=CD"), expected("add-item-type-cd.txt"));
  }

  std::unique_ptr<fcgi::Server> server_;
};

// The student page reads the query a second time: from the request's own
// parameters, whatever the process environment holds.
TEST_F(FastCgi, StudentPageReadsTheRequestsOwnParameters) {
  expectExact(server_->ask("command=AddStudent&studentName=request"),
              built::student({{"studentName", "request"}}));
  expectExact(server_->ask(std::nullopt), expected("empty.txt"));
}

// Parameters have no length limit as environment strings do: a query of
// 256 KiB is answered in full.
TEST_F(FastCgi, QueryBeyondTheEnvironmentLimit) {
  std::string value;
  while (value.size() < 256 * 1024)
    value += "<b>\"256 KiB\" or more</b> ";
  expectExact(server_->ask("command=AddItem&Title=" + value), built::item({{"Title", value}}));
}

// A connection the server keeps (as nginx does with fastcgi_keep_conn) carries
// request after request; one without FCGI_KEEP_CONN is closed after its answer.
TEST_F(FastCgi, KeptConnectionCarriesRequestAfterRequest) {
  const int fd = fcgi::connectTo(server_->socket());
  ASSERT_GE(fd, 0);
  const std::pair<std::string, std::string> cases[] = {
      {"command=Quit", "quit.txt"},
      {"command=AddItem&Type=CD", "add-item-type-cd.txt"},
      {"", "empty.txt"},
      {"command=Submit&name=SubmitStudent", "submitting-student.txt"},
  };
  std::uint16_t id = 1;
  for (const auto& [query, file] : cases) {
    SCOPED_TRACE(query);
    ASSERT_TRUE(fcgi::sendAll(fd, fcgi::request(id, query, true)));
    expectExact(fcgi::readReply(fd, id), expected(file));
    ++id;
  }
  ASSERT_TRUE(fcgi::sendAll(fd, fcgi::request(id, "command=Quit", false)));
  expectExact(fcgi::readReply(fd, id), expected("quit.txt"));
  EXPECT_TRUE(fcgi::endsConnection(fd));
  close(fd);
}

// Requests sent together in one write, as a pipelining client sends them,
// are answered in turn, each whole, though nothing more comes after them.
TEST_F(FastCgi, PipelinedRequestsAreAnsweredInTurn) {
  const int fd = fcgi::connectTo(server_->socket());
  ASSERT_GE(fd, 0);
  std::string all;
  for (std::uint16_t id = 1; id <= 20; ++id)
    all += fcgi::request(id, id % 2 ? "command=Quit" : "command=AddItem&Type=CD", id < 20);
  ASSERT_TRUE(fcgi::sendAll(fd, all));
  for (std::uint16_t id = 1; id <= 20; ++id)
    expectExact(fcgi::readReply(fd, id), expected(id % 2 ? "quit.txt" : "add-item-type-cd.txt"));
  EXPECT_TRUE(fcgi::endsConnection(fd));
  close(fd);
}

// Runs a command with the environment given and returns its standard output
// and wait status.
std::pair<std::string, int> run(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {"", -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args, envp;
  for (std::string& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while (spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = -1;
  if (spawned == 0) waitpid(pid, &status, 0);
  return {text, status};
}

// Debian's cgi-fcgi, a CGI program relaying one request to a FastCGI
// responder, ends with the request's application status.
TEST_F(FastCgi, CgiFcgiExitsWithStatusOne) {
  const std::string cgiFcgi = "/usr/bin/cgi-fcgi";
  if (access(cgiFcgi.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << cgiFcgi << " (libfcgi-bin)";
  const auto [out, status] = run({cgiFcgi, "-bind", "-connect", server_->socket()},
                                 {"QUERY_STRING=command=Quit", "REQUEST_METHOD=GET"});
  EXPECT_EQ(out, expected("quit.txt"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
}

// The value of a line of /proc/PID/status, such as "Threads".
long procStatus(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// HTML_FCGI_THREADS sets the number of event loops, a thread each beside the
// main one; with two kept connections idle, three loops answer new
// connections, and then the kept ones again.
TEST(Threads, OneForEachLoop) {
  const auto server = startServer({"HTML_FCGI_THREADS=3"});
  ASSERT_TRUE(server->started());
  const int kept[] = {fcgi::connectTo(server->socket()), fcgi::connectTo(server->socket())};
  for (const int fd : kept) {
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fcgi::sendAll(fd, fcgi::request(1, "command=Quit", true)));
    expectExact(fcgi::readReply(fd, 1), expected("quit.txt"));
  }
  // The loops start one after another, and the first two may have answered
  // before the last has started: wait for it, for at most 5 seconds.
  long threads = 0;
  for (int i = 0; i < 500 && (threads = procStatus(server->pid(), "Threads")) < 1 + 3; ++i)
    usleep(10'000);
  EXPECT_EQ(threads, 1 + 3);
  for (int i = 0; i < 10; ++i)
    expectExact(server->ask("command=Quit"), expected("quit.txt"));
  for (const int fd : kept) {
    ASSERT_TRUE(fcgi::sendAll(fd, fcgi::request(2, "", true)));
    expectExact(fcgi::readReply(fd, 2), expected("empty.txt"));
    close(fd);
  }
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

TEST(Threads, OneThreadAnswersInTurn) {
  const auto server = startServer({"HTML_FCGI_THREADS=1"});
  ASSERT_TRUE(server->started());
  for (int i = 0; i < 3; ++i)
    expectExact(server->ask("command=Quit"), expected("quit.txt"));
  EXPECT_EQ(procStatus(server->pid(), "Threads"), 1 + 1);
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

// Without HTML_FCGI_THREADS, one loop for every four cores the process may
// run on where it listens for FastCGI, and at least one: on a machine of two
// cores, one; answering HTTP alone, a loop per core. The cores are given as
// the test's own affinity, which the program inherits; a row needs that many
// cores here.
TEST(Threads, DefaultFollowsTheCoresAndWhatIsInFront) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  const int available = CPU_COUNT(&own);
  const struct {
    int cores;
    bool httpAlone;
    long loops;
  } rows[] = {{1, false, 1}, {2, false, 1}, {4, false, 1}, {5, false, 2}, {8, false, 2},
              {9, false, 3}, {1, true, 1},  {2, true, 2},  {4, true, 4},  {5, true, 5}};
  for (const auto& row : rows) {
    if (row.cores > available) continue;
    SCOPED_TRACE(std::to_string(row.cores) + " cores" + (row.httpAlone ? ", HTTP alone" : ""));
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; taken < row.cores; ++cpu) {
      if (CPU_ISSET(cpu, &own)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    const auto server =
        row.httpAlone
            ? std::make_unique<fcgi::Server>(
                  HTML_FCGI_PATH,
                  std::vector<std::string>{kProcessQuery, "HTML_FCGI_HTTP_LISTEN=@/http.sock"}, -1)
            : startServer({kProcessQuery});
    ASSERT_EQ(sched_setaffinity(0, sizeof own, &own), 0);
    ASSERT_TRUE(server->started());
    // The loops' threads start one after another: wait for the count to settle.
    long threads = 0;
    for (int i = 0; i < 500 && (threads = procStatus(server->pid(), "Threads")) < 1 + row.loops;
         ++i)
      usleep(10'000);
    usleep(20'000);
    EXPECT_EQ(procStatus(server->pid(), "Threads"), 1 + row.loops);
    EXPECT_TRUE(server->running()) << server->errors();
    EXPECT_EQ(server->stop(SIGTERM), 0);
  }
}

void linger0(int fd) {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

const auto kCaseName = [](const auto& info) { return std::string(info.param.name); };

struct Fault {
  const char* name;
  void (*act)(int fd);  // what the client sends and does before it closes fd
};

const Fault kFaults[] = {
    {"AbortAfterParameters",
     [](int fd) {
       fcgi::sendAll(fd, fcgi::begin(1, false) +
                             fcgi::stream(fcgi::Params, 1,
                                          fcgi::pairs(fcgi::requestVariables("command=Quit"))) +
                             fcgi::record(fcgi::AbortRequest, 1, ""));
       fcgi::endsConnection(fd);
     }},
    {"AbortOnAKeptConnection",
     [](int fd) {
       fcgi::sendAll(fd,
                     fcgi::request(1, kBigQuery, true) + fcgi::record(fcgi::AbortRequest, 1, ""));
       char some[1000];
       (void)!read(fd, some, sizeof some);
     }},
    {"CloseAfterSending", [](int fd) { fcgi::sendAll(fd, fcgi::request(1, "command=Quit")); }},
    {"CloseAfterSendingForABigResponse",
     [](int fd) { fcgi::sendAll(fd, fcgi::request(1, kBigQuery)); }},
    {"ResetAfterSending",
     [](int fd) {
       fcgi::sendAll(fd, fcgi::request(1, "command=Quit"));
       linger0(fd);
     }},
    {"ResetWhileReadingABigResponse",
     [](int fd) {
       fcgi::sendAll(fd, fcgi::request(1, kBigQuery));
       char some[1000];
       (void)!read(fd, some, sizeof some);
       linger0(fd);
     }},
    {"CloseInsideTheParameters",
     [](int fd) {
       fcgi::sendAll(fd, fcgi::begin(1, true) +
                             fcgi::record(fcgi::Params, 1, fcgi::pairs({{"QUERY_STRING", "x"}})));
     }},
    {"CloseRightAway", [](int) {}},
};

class ClientFault : public FastCgi, public testing::WithParamInterface<Fault> {};

// A client that goes away, however it does, changes nothing for the next one.
TEST_P(ClientFault, ChangesNothingForOthers) {
  // A kept connection, idle meanwhile, must be answered afterwards as well.
  const int kept = keptConnection();
  for (int i = 0; i < 20; ++i) {
    const int fd = fcgi::connectTo(server_->socket());
    ASSERT_GE(fd, 0);
    GetParam().act(fd);
    close(fd);
    expectNormalRequestAnswered();
  }
  expectStillAnswered(kept);
}

void PrintTo(const Fault& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Client, ClientFault, testing::ValuesIn(kFaults), kCaseName);

struct Malformed {
  const char* name;
  std::string bytes;
  std::string answer;     // all html.fcgi sends before it ends the connection
  bool cutShort = false;  // the client then stops writing
};

std::string withVersion(std::string record, char version) {
  record[0] = version;
  return record;
}

// Request 1 after its FCGI_BEGIN_REQUEST, so that what a row breaks is all
// that keeps it from being answered.
std::string restOfRequest1(std::string_view pairs) {
  return fcgi::stream(fcgi::Params, 1, pairs) + fcgi::stream(fcgi::Stdin, 1, "");
}

const std::string kQuitPairs = fcgi::pairs(fcgi::requestVariables("command=Quit"));

std::string repeated(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i)
    s += piece;
  return s;
}

constexpr unsigned char kUnknownType = 11;
constexpr char kUnknownRole = 3;

// Pairs of more than 1 MiB, their end never sent.
std::string paramsBeyondTheLimit() {
  std::string s = fcgi::begin(1, false);
  const std::string pairs = fcgi::pairs({{"HTTP_X", std::string((1 << 20) + 1, 'x')}});
  for (std::size_t at = 0; at < pairs.size(); at += 65535)
    s += fcgi::record(fcgi::Params, 1, pairs.substr(at, 65535));
  return s;
}

// A record cut short is cut short only once the client stops writing: until
// then it may be a slow one, which html.fcgi's 5-second deadline ends
// (Stall.PartialRequestsAreClosedAfterTheTimeout). So those rows stop
// writing; the others keep writing open, so that html.fcgi alone can end the
// connection, and must end it at once.
const Malformed kMalformed[] = {
    {"VersionZero", withVersion(fcgi::request(1, "command=Quit"), 0), ""},
    {"VersionTwo", withVersion(fcgi::request(1, "command=Quit"), 2), ""},
    // Refused without keeping the connection: its FCGI_END_REQUEST, then the
    // end, and the request after it is not read.
    {"UnknownRole", fcgi::begin(1, false, 9) + fcgi::request(2, "command=Quit", true),
     fcgi::record(fcgi::EndRequest, 1, std::string{0, 0, 0, 1, kUnknownRole, 0, 0, 0})},
    {"ShortBeginRequest",
     fcgi::record(fcgi::BeginRequest, 1, std::string{0, fcgi::responder, 0}) +
         restOfRequest1(kQuitPairs),
     ""},
    {"SecondBeginRequest", fcgi::begin(1, false) + fcgi::request(1, "command=Quit"), ""},
    {"NameLongerThanTheParameters",
     fcgi::begin(1, false) + restOfRequest1(std::string("\x64\x01QUERY_STRING=x", 16)), ""},
    {"HugeValueLength", fcgi::begin(1, false) + restOfRequest1("\x01\xff\xff\xff\xffQ"), ""},
    {"ParamsBeyondOneMebibyte", paramsBeyondTheLimit(), ""},
    // One more than the 64 stray records a connection may send between two
    // answers: each answered, then the end.
    {"StrayRecordsBeyondTheLimit", repeated(fcgi::record(42, 0, ""), 65),
     repeated(fcgi::record(kUnknownType, 0, std::string{42, 0, 0, 0, 0, 0, 0, 0}), 65)},
    {"TruncatedHeader", fcgi::request(1, "command=Quit").substr(0, 5), "", true},
    {"TruncatedContent", fcgi::request(1, "command=Quit").substr(0, 40), "", true},
    {"TruncatedPadding",
     fcgi::begin(1, false) + fcgi::record(fcgi::Params, 1, "\x01\x01QX").substr(0, 12), "", true},
};

// Reads what fd receives into got until the other side ends the connection
// (end of file or a reset): false if it has not ended it within the time
// given.
bool readUntilTheEnd(int fd, std::chrono::milliseconds within, std::string& got) {
  const auto deadline = Clock::now() + within;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

class MalformedRecord : public FastCgi, public testing::WithParamInterface<Malformed> {};

// A malformed or truncated record ends that connection at once, nothing of
// its request answered but what the row expects, and nothing else ends.
TEST_P(MalformedRecord, EndsThatConnectionOnly) {
  const Malformed& m = GetParam();
  const int kept = keptConnection();

  const int fd = fcgi::connectTo(server_->socket());
  ASSERT_GE(fd, 0);
  // The rest of a row may be left unread at the end: html.fcgi may close
  // while it is still being sent.
  fcgi::sendAll(fd, m.bytes);
  if (m.cutShort) shutdown(fd, SHUT_WR);
  // Well before the 5-second deadline, which would end any of them.
  std::string answer;
  EXPECT_TRUE(readUntilTheEnd(fd, 3s, answer)) << "the connection was not ended";
  close(fd);
  EXPECT_EQ(answer, m.answer);

  expectNormalRequestAnswered();
  expectStillAnswered(kept);
}

void PrintTo(const Malformed& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Client, MalformedRecord, testing::ValuesIn(kMalformed), kCaseName);

struct WrongSetup {
  const char* name;
  enum { Listening, DevNull, Connected, Unbound } input;
  const char* setting;  // NAME=value in the environment, or nullptr for none
  int status;
  const char* says;
};

const WrongSetup kWrongSetups[] = {
    {"NotASocket", WrongSetup::DevNull, nullptr, 64, "standard input is not a socket"},
    {"ConnectedSocket", WrongSetup::Connected, nullptr, 64, "a socket that does not listen"},
    {"UnboundSocket", WrongSetup::Unbound, nullptr, 64, "a socket that does not listen"},
    {"ZeroThreads", WrongSetup::Listening, "HTML_FCGI_THREADS=0", 78, "HTML_FCGI_THREADS must be"},
    {"NegativeThreads", WrongSetup::Listening, "HTML_FCGI_THREADS=-4", 78, "not '-4'"},
    {"WordForThreads", WrongSetup::Listening, "HTML_FCGI_THREADS=many", 78, "not 'many'"},
    {"TooManyThreads", WrongSetup::Listening, "HTML_FCGI_THREADS=4097", 78, "from 1 to 4096"},
    {"HugeNumber", WrongSetup::Listening, "HTML_FCGI_THREADS=99999999999999999999999", 78,
     "HTML_FCGI_THREADS"},
    {"SpaceAround", WrongSetup::Listening, "HTML_FCGI_THREADS= 8", 78, "not ' 8'"},
    {"TrailingLetters", WrongSetup::Listening, "HTML_FCGI_THREADS=8x", 78, "not '8x'"},
    {"MemoryBelowAMebibyte", WrongSetup::Listening, "HTML_FCGI_MEMORY=1023K", 78,
     "HTML_FCGI_MEMORY must be a number of bytes of at least 1M"},
    {"MemoryInOtherUnits", WrongSetup::Listening, "HTML_FCGI_MEMORY=64MB", 78, "not '64MB'"},
    {"MemoryWithoutNumber", WrongSetup::Listening, "HTML_FCGI_MEMORY=G", 78, "not 'G'"},
    {"MemoryNegative", WrongSetup::Listening, "HTML_FCGI_MEMORY=-64M", 78, "not '-64M'"},
    {"MemoryBeyondBytes", WrongSetup::Listening, "HTML_FCGI_MEMORY=99999999999999G", 78,
     "HTML_FCGI_MEMORY must be"},
    {"HttpListenHostName", WrongSetup::Listening, "HTML_FCGI_HTTP_LISTEN=localhost:80", 78,
     "HTML_FCGI_HTTP_LISTEN='localhost:80': 'localhost' is not an IPv4 address"},
    {"HttpListenAlone", WrongSetup::DevNull, "HTML_FCGI_HTTP_LISTEN=192.0.2.1:80", 71,
     "cannot listen on 192.0.2.1:80 (HTML_FCGI_HTTP_LISTEN)"},
    {"HttpPathNotTheProgram", WrongSetup::Listening, "HTML_FCGI_HTTP_PATH=/cgi-bin/", 78,
     "HTML_FCGI_HTTP_PATH must be an absolute path of at most 1024 bytes ending in html.cgi"},
    {"HttpPathRelative", WrongSetup::Listening, "HTML_FCGI_HTTP_PATH=cgi-bin/html.cgi", 78,
     "not 'cgi-bin/html.cgi'"},
    {"HttpPathWithQuery", WrongSetup::Listening, "HTML_FCGI_HTTP_PATH=/html.cgi?x=html.cgi", 78,
     "without a query"},
    {"StatusFromName", WrongSetup::Listening, "HTML_FCGI_STATUS_FROM=localhost", 78,
     "HTML_FCGI_STATUS_FROM: 'localhost' is not an address"},
    {"StatusFromLongPrefix", WrongSetup::Listening, "HTML_FCGI_STATUS_FROM=127.0.0.1/33", 78,
     "the prefix is not a length from 0 to 32"},
    {"StatusFromEmptyPrefix", WrongSetup::Listening, "HTML_FCGI_STATUS_FROM=::1/", 78,
     "the prefix is not a length from 0 to 128"},
    {"AccessLogRelative", WrongSetup::Listening, "HTML_FCGI_ACCESS_LOG=access.log", 78,
     "HTML_FCGI_ACCESS_LOG must be the absolute path of a file, or - for standard error"},
    {"AccessLogFolderMissing", WrongSetup::Listening, "HTML_FCGI_ACCESS_LOG=/nonexistent/a.log", 71,
     "cannot open the access log /nonexistent/a.log (HTML_FCGI_ACCESS_LOG): No such file"},
};

class Setup : public testing::TestWithParam<WrongSetup> {};

// A wrong setup ends the program at once with a status and a line that say what is wrong.
TEST_P(Setup, IsReportedWithItsStatus) {
  const WrongSetup& c = GetParam();
  std::vector<std::string> environment = {kProcessQuery};
  if (c.setting != nullptr) environment.emplace_back(c.setting);
  int fds[2] = {-1, -1};
  std::optional<int> input;
  if (c.input == WrongSetup::DevNull) input = -1;
  if (c.input == WrongSetup::Connected) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    input = fds[0];
  }
  if (c.input == WrongSetup::Unbound) input = fds[0] = socket(AF_UNIX, SOCK_STREAM, 0);
  fcgi::Server server(HTML_FCGI_PATH, environment, input);
  for (const int fd : fds)
    if (fd >= 0) close(fd);
  ASSERT_TRUE(server.started());
  const int status = server.waitForEnd(5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << "wait status " << status;
  const std::string errors = server.errors();
  EXPECT_EQ(errors.rfind("html.fcgi: ", 0), 0u) << errors;
  EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
  EXPECT_EQ(errors.back(), '\n');
}

void PrintTo(const WrongSetup& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Wrong, Setup, testing::ValuesIn(kWrongSetups), kCaseName);

}  // namespace
