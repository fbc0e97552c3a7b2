// html.fcgi's status after a known sequence: requests answered, one refused
// by a small budget, connections closed by each of its rules (the request
// deadline, the pace, the idle deadline, a descriptor shortage, stray
// records, a malformed record, a failed allocation); each count says what
// happened, and the three forms of the answer, read with real parsers, agree.
// It waits out the idle deadline (75 s), the other deadlines meanwhile.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fcgi_checks.h"
#include "fcgi_client.h"
#include "hostile_peers.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fcgi::checks;
using namespace std::chrono_literals;

constexpr char kStatus[] = "/html-fcgi-status";
constexpr int kOverloaded = 2;

using Fields = std::map<std::string, std::string>;

class Counted {
 public:
  explicit Counted(const std::string& memory = "4M")
      : server_(HTML_FCGI_PATH, {kProcessQuery, "HTML_FCGI_THREADS=2", "HTML_FCGI_MEMORY=" + memory,
                                 std::string("HTML_FCGI_STATUS_PATH=") + kStatus}) {}
  fcgi::Server& server() { return server_; }

  // A connection of the test's: each one html.fcgi accepts.
  int connect() {
    ++connections_;
    return fcgi::connectTo(server_.socket());
  }
  long connections() const { return connections_; }
  // One the test made itself.
  void counted() { ++connections_; }

  // The status as the web server asks for it, in the format query names.
  std::string status(const std::string& query = "") {
    fcgi::Variables variables = fcgi::requestVariables(query);
    variables.emplace_back("REQUEST_URI",
                           std::string(kStatus) + (query.empty() ? "" : "?") + query);
    const int fd = connect();
    fcgi::Reply reply;
    if (fd >= 0 && fcgi::sendAll(fd, fcgi::requestWith(1, variables)))
      reply = fcgi::readReply(fd, 1);
    close(fd);
    EXPECT_TRUE(reply.ended);
    const std::size_t body = reply.out.find("\n\n");
    return body == std::string::npos ? "" : reply.out.substr(body + 2);
  }
  Fields fields() {
    Fields f;
    std::istringstream text(status());
    for (std::string line; std::getline(text, line);) {
      const std::size_t colon = line.find(": ");
      f[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return f;
  }
  fcgi::Reply ask(const std::string& query, bool keep = false, int* kept = nullptr,
                  const std::string& header = "") {
    fcgi::Variables variables = fcgi::requestVariables(query);
    if (!header.empty()) variables.emplace_back("HTTP_X", header);
    const int fd = connect();
    fcgi::Reply reply;
    if (fd >= 0 && fcgi::sendAll(fd, fcgi::requestWith(1, variables, keep)))
      reply = fcgi::readReply(fd, 1);
    if (kept != nullptr) {
      *kept = fd;
    } else {
      close(fd);
    }
    return reply;
  }

 private:
  fcgi::Server server_;
  long connections_ = 0;
};

long number(const Fields& f, const std::string& name) {
  const auto at = f.find(name);
  EXPECT_NE(at, f.end()) << "no field '" << name << "'";
  return at == f.end() ? -1 : std::atol(at->second.c_str());
}

// The rules' counts, by their plain text names, with the others at zero.
void expectClosed(const Fields& f, const std::map<std::string, long>& closed) {
  for (const char* how : {"at the request deadline", "at the answer's pace", "at the idle deadline",
                          "for a new connection", "for stray records", "for a protocol error",
                          "for a failed allocation", "over the budget"}) {
    const auto at = closed.find(how);
    EXPECT_EQ(number(f, std::string("closed ") + how), at == closed.end() ? 0 : at->second) << how;
  }
}

std::string saved(const std::string& folder, const std::string& name, const std::string& text) {
  const std::string path = folder + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(Counts, SayWhatHappened) {
#ifdef HTML_CGI_SANITIZED
  // Its 77 s would find nothing the status tests do not: what the status
  // writes runs under the sanitizers there.
  GTEST_SKIP() << "the counts are checked in the plain build";
#endif
  Counted c;
  fcgi::Server& server = c.server();
  ASSERT_TRUE(server.started());
  const std::string quit = expected("quit.txt");
  for (int i = 0; i < 500 && !fcgi::ask(server.socket(), "command=Quit").ended; ++i)
    std::this_thread::sleep_for(10ms);
  long answered = 1;
  c.counted();  // the one above, once it came
  Fields f = c.fields();
  EXPECT_EQ(number(f, "loops"), 2);
  EXPECT_EQ(number(f, "budget limit"), 4 << 20);
  EXPECT_EQ(number(f, "connections fresh"), 1) << "the one asking";
  expectClosed(f, {});

  for (int i = 0; i < 10; ++i, ++answered)
    expectExact(c.ask("command=Quit"), quit);
  // An answer of 4.8 MB that a budget of 4 MiB cannot hold.
  const fcgi::Reply refused = c.ask("command=AddItem&Title=" + std::string(800'000, '"'));
  EXPECT_EQ(refused.protocolStatus, kOverloaded);
  // The 65th stray record, and a record of version 2.
  int fd = c.connect();
  std::string strays;
  for (int i = 0; i < 65; ++i)
    strays += fcgi::record(42, 0, "x");
  ASSERT_TRUE(fcgi::sendAll(fd, strays));
  EXPECT_TRUE(fcgi::endsConnection(fd));
  close(fd);
  fd = c.connect();
  ASSERT_TRUE(fcgi::sendAll(fd, fcgi::record(fcgi::BeginRequest, 1, std::string(8, '\0'), 2)));
  EXPECT_TRUE(fcgi::endsConnection(fd));
  close(fd);

  // Out of descriptors: the holders fill them and the backlog, and those
  // that wait cost one holder each once the holders are old enough; a new
  // client is answered.
  rlimit files{};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &files), 0);
  const rlimit few{64, files.rlim_max};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<int> holders;
  for (int i = 0; i < 80; ++i)
    holders.push_back(c.connect());
  std::this_thread::sleep_for(1200ms);
  fd = c.connect();
  ASSERT_TRUE(fcgi::sendAll(fd, fcgi::request(1, "command=Quit")));
  expectExact(fcgi::readReply(fd, 1), quit);
  ++answered;
  close(fd);
  long reclaimed = 0;
  for (const int holder : holders) {
    reclaimed += hostile::closedByPeer(holder) ? 1 : 0;
    close(holder);
  }
  EXPECT_GE(reclaimed, 1);
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &files, nullptr), 0);
  std::this_thread::sleep_for(500ms);  // the holders left in the backlog are taken, and end
  f = c.fields();
  EXPECT_EQ(number(f, "descriptors limit"), static_cast<long>(files.rlim_cur));
  EXPECT_EQ(number(f, "accepted connections"), c.connections());
  EXPECT_EQ(number(f, "requests answered"), answered);
  EXPECT_EQ(number(f, "requests refused"), 1);
  expectClosed(
      f,
      {{"for stray records", 1}, {"for a protocol error", 1}, {"for a new connection", reclaimed}});

  // One connection that sends nothing, one kept after its answer, one that
  // takes none of an answer of 1.8 MB: the request deadline at 5 s, the pace
  // at 9 s, the idle deadline at 75 s, each within a second more.
  const int silent = c.connect();
  int kept = -1;
  expectExact(c.ask("command=Quit", true, &kept), quit);
  ++answered;
  const auto idleFrom = std::chrono::steady_clock::now();
  const int unread = c.connect();
  ASSERT_TRUE(fcgi::sendAll(
      unread, fcgi::request(1, "command=AddItem&Title=" + std::string(300'000, '"'))));
  ++answered;
  std::this_thread::sleep_for(300ms);
  f = c.fields();
  EXPECT_EQ(number(f, "connections finishing"), 1) << "its last answer";
  EXPECT_EQ(number(f, "connections idle"), 1);
  EXPECT_EQ(number(f, "connections fresh"), 2) << "the silent one and the one asking";
  EXPECT_GE(number(f, "budget held"), 1'800'000);
  std::this_thread::sleep_for(11s);
  f = c.fields();
  EXPECT_EQ(number(f, "connections finishing"), 0);
  EXPECT_EQ(number(f, "connections fresh"), 1);
  EXPECT_GE(number(f, "budget peak"), 1'800'000);
  EXPECT_LE(number(f, "budget peak"), 4 << 20);
  expectClosed(f, {{"for stray records", 1},
                   {"for a protocol error", 1},
                   {"for a new connection", reclaimed},
                   {"at the request deadline", 1},
                   {"at the answer's pace", 1}});
  EXPECT_TRUE(fcgi::endsConnection(silent));
  close(silent);
  close(unread);
  std::this_thread::sleep_until(idleFrom + 77s);
  EXPECT_TRUE(hostile::closedByPeer(kept));
  close(kept);

  f = c.fields();
  EXPECT_EQ(number(f, "accepted connections"), c.connections());
  EXPECT_EQ(number(f, "requests answered"), answered);
  EXPECT_EQ(number(f, "requests refused"), 1);
  EXPECT_EQ(number(f, "connections idle") + number(f, "connections reading") +
                number(f, "connections finishing"),
            0);
  expectClosed(f, {{"for stray records", 1},
                   {"for a protocol error", 1},
                   {"for a new connection", reclaimed},
                   {"at the request deadline", 1},
                   {"at the answer's pace", 1},
                   {"at the idle deadline", 1}});
  // All that was taken is given back, but for the loops' reserves.
  EXPECT_LE(number(f, "budget held"), 2 * 2 * 64 * 1024);

  // The three forms agree, each read by a parser of its format.
  const std::string text = saved(server.folder(), "status.txt", c.status());
  const std::string metrics = saved(server.folder(), "status.om", c.status("openmetrics"));
  const std::string json = saved(server.folder(), "status.json", c.status("json"));
  const std::string command = std::string(
                                  "p=python3; [ -x /usr/bin/python3 ] && p=/usr/bin/python3; "
                                  "exec \"$p\" ") +
                              SOURCE_DIR "/status_formats.py " + text + " " + metrics + " " + json +
                              " 2>&1";
  std::FILE* run = popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string said;
  char piece[4096];
  while (std::fgets(piece, sizeof piece, run) != nullptr)
    said += piece;
  const int status = pclose(run);
  for (const std::string& name : {text, metrics, json})
    unlink(name.c_str());
  std::cout << said;
  EXPECT_EQ(server.stop(SIGTERM), 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << said;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
}

// With its address space limited below what a budget of 4 GiB allows,
// allocations fail: each connection that ends for want of memory is counted.
TEST(Counts, FailedAllocations) {
#ifdef HTML_CGI_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve far more address space than any limit allows";
#endif
  Counted c("4G");
  fcgi::Server& server = c.server();
  ASSERT_TRUE(server.started());
  expectExact(c.ask("command=Quit"), expected("quit.txt"));
  const long size = hostile::statusKiB(server.pid(), "VmSize");
  rlimit space{};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, nullptr, &space), 0);
  const rlimit little{static_cast<rlim_t>(size + 48 * 1024) * 1024, space.rlim_max};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, &little, nullptr), 0);
  const std::string request =
      fcgi::request(1, "command=AddItem&Title=" + std::string(1'000'000, '"'));
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    fds.push_back(c.connect());
    fcgi::sendAll(fds.back(), request);
  }
  std::this_thread::sleep_for(300ms);
  long ended = 0;
  for (const int fd : fds) {
    ended += fcgi::readReply(fd, 1).ended ? 0 : 1;
    close(fd);
  }
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, &space, nullptr), 0);
  EXPECT_GE(ended, 1);
  const Fields f = c.fields();
  expectClosed(f, {{"for a failed allocation", ended}});
  EXPECT_EQ(number(f, "requests answered"), 1 + 20 - ended);
  EXPECT_EQ(number(f, "accepted connections"), c.connections());
  server.stop(SIGTERM);
}

}  // namespace
