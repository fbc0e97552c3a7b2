// html.fcgi's status and ping answers: off by default, at the paths its
// settings name, matched on REQUEST_URI alone, in three formats; every other
// request gets the page as before. And what it tells a service manager.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fcgi_checks.h"
#include "fcgi_client.h"

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fcgi::checks;

constexpr char kStatus[] = "/html-fcgi-status", kPing[] = "/html-fcgi-ping";

// A web server's request for uri (REQUEST_URI, the query after its '?'),
// with the header Accept when given.
fcgi::Reply askFor(const fcgi::Server& server, const std::string& uri,
                   const std::optional<std::string>& accept = std::nullopt) {
  const std::size_t mark = uri.find('?');
  fcgi::Variables variables = fcgi::requestVariables(
      mark == std::string::npos ? std::optional<std::string>() : uri.substr(mark + 1));
  variables.emplace_back("REQUEST_URI", uri);
  if (accept) variables.emplace_back("HTTP_ACCEPT", *accept);
  const int fd = fcgi::connectTo(server.socket());
  fcgi::Reply reply;
  if (fd >= 0 && fcgi::sendAll(fd, fcgi::requestWith(1, variables))) reply = fcgi::readReply(fd, 1);
  if (fd >= 0) close(fd);
  return reply;
}

// The header lines of a CGI response, and its body after the blank line.
std::string headerOf(const std::string& out) {
  return out.substr(0, out.find("\n\n") + 1);
}
std::string bodyOf(const std::string& out) {
  const std::size_t end = out.find("\n\n");
  return end == std::string::npos ? "" : out.substr(end + 2);
}

void expectStopsCleanly(fcgi::Server& server) {
  const int status = server.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(server.errors(), "");
}

// Without the settings, or set empty (as a drop-in's Environment=NAME= or a
// manifest's value: "" leaves them), the paths are pages like any other.
class Off : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Off, PathsArePages) {
  std::vector<std::string> environment = {kProcessQuery, "HTML_FCGI_THREADS=1"};
  environment.insert(environment.end(), GetParam().begin(), GetParam().end());
  const auto server = startServer(environment);
  ASSERT_TRUE(server->started());
  for (const std::string uri : {"/html-fcgi-status", "/html-fcgi-status?json", "/html-fcgi-ping"})
    expectExact(askFor(*server, uri), expected("empty.txt"));
  expectStopsCleanly(*server);
}

INSTANTIATE_TEST_SUITE_P(Status, Off,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"HTML_FCGI_STATUS_PATH=",
                                                                  "HTML_FCGI_PING_PATH="}),
                         [](const auto& info) { return info.param.empty() ? "Unset" : "Empty"; });

struct Asked {
  const char* name;
  std::string uri;
  std::optional<std::string> accept;
  const char* header;  // the answer's; nullptr for the page
  const char* bodyStart;
};

const char kText[] = "Content-Type: text/plain; charset=utf-8\nCache-Control: no-store\n";
const char kOpenMetrics[] =
    "Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\n"
    "Cache-Control: no-store\n";
const char kJson[] = "Content-Type: application/json\nCache-Control: no-store\n";

const Asked kAsked[] = {
    {"Status", kStatus, std::nullopt, kText, "start time: "},
    {"StatusOtherQuery", std::string(kStatus) + "?full", std::nullopt, kText, "start time: "},
    {"OpenMetrics", std::string(kStatus) + "?openmetrics", std::nullopt, kOpenMetrics,
     "# TYPE html_fcgi_start_time_seconds gauge\n"},
    {"OpenMetricsAccepted", kStatus,
     "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
     kOpenMetrics, "# TYPE html_fcgi_start_time_seconds gauge\n"},
    {"Json", std::string(kStatus) + "?json", std::nullopt, kJson, "{\"start_time\": "},
    {"JsonWithValue", std::string(kStatus) + "?json=1&x", std::nullopt, kJson, "{\"start_time\": "},
    {"QueryOverAccept", std::string(kStatus) + "?json", "application/openmetrics-text", kJson,
     "{\"start_time\": "},
    {"Ping", kPing, std::nullopt, "Content-Type: text/plain\nCache-Control: no-store\n", "pong\n"},
    {"PingWithQuery", std::string(kPing) + "?json", std::nullopt,
     "Content-Type: text/plain\nCache-Control: no-store\n", "pong\n"},
    // Other spellings, and other paths, are pages.
    {"TrailingSlash", std::string(kStatus) + "/", std::nullopt, nullptr, nullptr},
    {"Encoded", "/html-fcgi-statu%73", std::nullopt, nullptr, nullptr},
    {"DoubleSlash", std::string("/") + kStatus, std::nullopt, nullptr, nullptr},
    {"Prefix", "/html-fcgi-stat", std::nullopt, nullptr, nullptr},
    {"Program", "/cgi-bin/html.cgi", std::nullopt, nullptr, nullptr},
};

void PrintTo(const Asked& a, std::ostream* os) {
  *os << a.name;
}

class Paths : public testing::TestWithParam<Asked> {};

TEST_P(Paths, AnswerWhatTheyName) {
  const Asked& a = GetParam();
  const auto server = startServer({kProcessQuery, "HTML_FCGI_THREADS=2",
                                   std::string("HTML_FCGI_STATUS_PATH=") + kStatus,
                                   std::string("HTML_FCGI_PING_PATH=") + kPing});
  ASSERT_TRUE(server->started());
  const fcgi::Reply reply = askFor(*server, a.uri, a.accept);
  if (a.header == nullptr) {
    expectExact(reply, expected("empty.txt"));
  } else {
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.appStatus, 1);
    EXPECT_EQ(reply.protocolStatus, 0);
    EXPECT_EQ(headerOf(reply.out), a.header);
    EXPECT_EQ(bodyOf(reply.out).rfind(a.bodyStart, 0), 0u) << reply.out;
  }
  // The page, byte for byte, beside them; and the query of a page request
  // counts for the page alone.
  expectExact(askFor(*server, "/cgi-bin/html.cgi?command=AddItem&Type=CD"),
              expected("add-item-type-cd.txt"));
  expectExact(server->ask("command=Quit"), expected("quit.txt"));
  expectStopsCleanly(*server);
}

INSTANTIATE_TEST_SUITE_P(Status, Paths, testing::ValuesIn(kAsked),
                         [](const auto& info) { return std::string(info.param.name); });

// The descriptors the status says are open are those the program holds,
// its own and one for each connection, the one asking among them.
TEST(Status, CountsTheDescriptorsOpen) {
  const auto server = startServer(
      {kProcessQuery, "HTML_FCGI_THREADS=2", std::string("HTML_FCGI_STATUS_PATH=") + kStatus});
  ASSERT_TRUE(server->started());
  std::vector<int> kept;
  for (int i = 0; i < 5; ++i) {
    kept.push_back(fcgi::connectTo(server->socket()));
    ASSERT_TRUE(fcgi::sendAll(kept.back(), fcgi::request(1, "command=Quit", true)));
    ASSERT_TRUE(fcgi::readReply(kept.back(), 1).ended);
  }
  const std::string body = bodyOf(askFor(*server, kStatus).out);
  const std::size_t at = body.find("descriptors open: ");
  ASSERT_NE(at, std::string::npos) << body;
  long listed = 0;
  if (DIR* folder = opendir(("/proc/" + std::to_string(server->pid()) + "/fd").c_str())) {
    while (const dirent* entry = readdir(folder))
      listed += entry->d_name[0] != '.';
    closedir(folder);
  }
  // The one that asked is closed by now.
  EXPECT_EQ(std::atol(body.c_str() + at + 18), listed + 1);
  for (const int fd : kept)
    close(fd);
  expectStopsCleanly(*server);
}

struct WrongPath {
  const char* name;
  std::vector<std::string> settings;
  const char* said;
};

const WrongPath kWrongPaths[] = {
    {"Relative", {"HTML_FCGI_STATUS_PATH=status"}, "HTML_FCGI_STATUS_PATH must be an absolute"},
    {"WithQuery", {"HTML_FCGI_STATUS_PATH=/status?json"}, "HTML_FCGI_STATUS_PATH must be"},
    {"WithFragment", {"HTML_FCGI_PING_PATH=/ping#x"}, "HTML_FCGI_PING_PATH must be"},
    {"WithSpace", {"HTML_FCGI_PING_PATH=/a b"}, "HTML_FCGI_PING_PATH must be"},
    {"WithControl", {"HTML_FCGI_STATUS_PATH=/a\tb"}, "HTML_FCGI_STATUS_PATH must be"},
    {"TooLong", {"HTML_FCGI_STATUS_PATH=/" + std::string(1024, 's')}, "at most 1024 bytes"},
    {"Same", {"HTML_FCGI_STATUS_PATH=/s", "HTML_FCGI_PING_PATH=/s"}, "must be different paths"},
};

void PrintTo(const WrongPath& w, std::ostream* os) {
  *os << w.name;
}

class WrongPaths : public testing::TestWithParam<WrongPath> {};

TEST_P(WrongPaths, EndTheProgramWithStatus78) {
  const WrongPath& w = GetParam();
  std::vector<std::string> environment = {kProcessQuery};
  environment.insert(environment.end(), w.settings.begin(), w.settings.end());
  fcgi::Server server(HTML_FCGI_PATH, environment);
  ASSERT_TRUE(server.started());
  const int status = server.waitForEnd(std::chrono::seconds(5));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 78) << "wait status " << status;
  EXPECT_NE(server.errors().find(w.said), std::string::npos) << server.errors();
}

INSTANTIATE_TEST_SUITE_P(Status, WrongPaths, testing::ValuesIn(kWrongPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A service manager's notification socket, at a path or an abstract name.
class Manager {
 public:
  explicit Manager(bool abstract) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/html-fcgi-notify." + std::to_string(getpid());
    std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
    socklen_t size = sizeof address;
    if (abstract) {
      address.sun_path[0] = '\0';
      size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
      where_ = "@" + name.substr(1);
    } else {
      unlink(name.c_str());
      path_ = where_ = name;
    }
    bind(fd_, reinterpret_cast<const sockaddr*>(&address), size);
    const timeval timeout{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Manager() {
    close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& where() const { return where_; }
  // The next message, or "" after a second without one: five times the
  // watchdog's interval in the tests.
  std::string next() {
    char message[4096];
    const ssize_t n = recv(fd_, message, sizeof message, 0);
    return n > 0 ? std::string(message, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  std::string where_, path_;
};

struct Notified {
  const char* name;
  bool abstract;
  std::string watchdogPid;  // "" unset
};

const Notified kNotified[] = {
    {"Path", false, ""},
    {"AbstractName", true, ""},
    {"WatchdogForAnother", false, "1"},
};

void PrintTo(const Notified& n, std::ostream* os) {
  *os << n.name;
}

class Notifies : public testing::TestWithParam<Notified> {};

// READY=1 with a STATUS= line once it listens; WATCHDOG=1 at half the
// interval when the watchdog is its own; STOPPING=1 at the stop.
TEST_P(Notifies, TheManager) {
  const Notified& n = GetParam();
  Manager manager(n.abstract);
  std::vector<std::string> environment = {kProcessQuery, "HTML_FCGI_THREADS=2",
                                          "NOTIFY_SOCKET=" + manager.where(),
                                          "WATCHDOG_USEC=400000"};
  if (n.watchdogPid == "1") environment.push_back("WATCHDOG_PID=1");
  fcgi::Server server(HTML_FCGI_PATH, environment);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=0 connections, 0 requests answered, 0 refused");
  expectExact(server.ask("command=Quit"), expected("quit.txt"));
  const std::string next = manager.next();
  if (n.watchdogPid == "1") {
    EXPECT_EQ(next, "") << "a watchdog for another process";
  } else {
    EXPECT_EQ(next, "WATCHDOG=1");
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
  }
  kill(server.pid(), SIGTERM);
  std::string last = manager.next();
  while (last == "WATCHDOG=1")
    last = manager.next();
  EXPECT_EQ(last, "STOPPING=1\nSTATUS=stopping");
  const int status = server.waitForEnd(std::chrono::seconds(5));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Systemd, Notifies, testing::ValuesIn(kNotified),
                         [](const auto& info) { return std::string(info.param.name); });

// The watchdog hears WATCHDOG=1 while every loop turns: one loop stalled
// alone, and the other answering, it hears none after the 2.5 s in which a
// loop must have turned, and again once the loop goes on.
TEST(Systemd, TheWatchdogHearsNothingWhileALoopIsStalled) {
#if defined(HTML_CGI_EMULATOR)
  GTEST_SKIP() << "ptrace stops the emulator's thread, not the program's";
#endif
  Manager manager(false);
  fcgi::Server server(HTML_FCGI_PATH, {kProcessQuery, "HTML_FCGI_THREADS=2",
                                       "NOTIFY_SOCKET=" + manager.where(), "WATCHDOG_USEC=400000"});
  ASSERT_TRUE(server.started());
  EXPECT_EQ(manager.next().rfind("READY=1\n", 0), 0u);
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  {
    const Stalled stalled(server.pid(), "loop 1");
    ASSERT_TRUE(stalled.stopped());
    const auto from = Clock::now();
    std::string heard;
    while (Clock::now() - from < 4s) {
      const std::string message = manager.next();
      if (Clock::now() - from > 3s && message == "WATCHDOG=1") heard = message;
    }
    EXPECT_EQ(heard, "") << "WATCHDOG=1 with a loop stalled for 3 s";
    expectExact(server.ask("command=Quit"), expected("quit.txt"));
  }
  std::string next = manager.next();
  for (int i = 0; i < 10 && next != "WATCHDOG=1"; ++i)
    next = manager.next();
  EXPECT_EQ(next, "WATCHDOG=1") << "none once the loop went on";
  const int status = server.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// A manager that reads none of the messages, whose queue fills, holds
// nothing up: requests are answered and a stop signal stops the program.
TEST(Systemd, AManagerThatReadsNothingHoldsNothingUp) {
  Manager manager(false);
  fcgi::Server server(HTML_FCGI_PATH, {kProcessQuery, "HTML_FCGI_THREADS=1",
                                       "NOTIFY_SOCKET=" + manager.where(), "WATCHDOG_USEC=2000"});
  ASSERT_TRUE(server.started());
  std::this_thread::sleep_for(500ms);
  expectExact(server.ask("command=Quit"), expected("quit.txt"));
  const auto signalled = Clock::now();
  const int status = server.stop(SIGTERM, 3s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_LT(Clock::now() - signalled, 1s);
}

}  // namespace
