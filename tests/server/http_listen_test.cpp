// html.fcgi's HTTP listener as clients use it: kept connections as HTTP/1.0
// and 1.1 define them, pipelined requests, HEAD, the status for the peers
// allowed it, the page at another path, the access log, sockets that
// systemd hands over, and the stop.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fcgi_checks.h"
#include "fcgi_client.h"
#include "http_client.h"

#include <cctype>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fcgi::checks;

const std::string kPage = "/cgi-bin/html.cgi";

// Whether text has the shape of a pattern: 'A' an upper-case letter, 'a' a
// lower-case one, '9' a digit, 's' a sign, anything else itself. (std::regex trips
// g++ 12's -Wmaybe-uninitialized under the sanitizers' -O2.)
bool shaped(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool fits = pattern[i] == 'A'   ? std::isupper(c)
                      : pattern[i] == 'a' ? std::islower(c)
                      : pattern[i] == '9' ? std::isdigit(c)
                      : pattern[i] == 's' ? c == '+' || c == '-'
                                          : text[i] == pattern[i];
    if (!fits) return false;
  }
  return true;
}

std::string bodyOf(const std::string& name) {
  const std::string response = expected(name);
  return response.substr(response.find("\n\n") + 2);
}

// What every answer carries, whatever its status.
void expectWellFormed(const http::Answer& answer) {
  for (const std::string& problem : answer.problems)
    ADD_FAILURE() << problem;
  EXPECT_TRUE(shaped(answer.value("date"), "Aaa, 99 Aaa 9999 99:99:99 GMT"))
      << "Date: " << answer.value("date");
  EXPECT_EQ(answer.value("x-content-type-options"), "nosniff");
  EXPECT_EQ(answer.value("referrer-policy"), "no-referrer");
  EXPECT_EQ(answer.value("content-security-policy"),
            "default-src 'none'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  EXPECT_TRUE(answer.values("server").empty()) << "a Server field";
}

void expectPage(const http::Answer& answer, const std::string& name) {
  expectWellFormed(answer);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.value("content-type"), "text/html");
  EXPECT_TRUE(answer.body == bodyOf(name)) << firstDifference(answer.body, bodyOf(name));
}

// An html.fcgi whose HTTP listener is a unix socket in its folder, with
// its status and ping on; it must stop on SIGTERM with nothing said.
class Listener : public testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(std::vector<std::string> more) {
    std::vector<std::string> environment = {
        kProcessQuery, "HTML_FCGI_THREADS=2", "HTML_FCGI_HTTP_LISTEN=@/http.sock",
        "HTML_FCGI_STATUS_PATH=/html-fcgi-status", "HTML_FCGI_PING_PATH=/html-fcgi-ping"};
    environment.insert(environment.end(), more.begin(), more.end());
    server_ = std::make_unique<fcgi::Server>(HTML_FCGI_PATH, environment);
    ASSERT_TRUE(server_->started());
  }
  void TearDown() override {
    if (IsSkipped() || !server_) return;
    ASSERT_TRUE(server_->running()) << "html.fcgi ended during the test:\n" << server_->errors();
    const int status = server_->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(server_->errors(), "");
  }
  // Reads give up after timeout seconds: less than a deadline, where a
  // test waits for a connection's end that must come before one.
  int connect(int timeout = 10) { return http::connectWhenListening(server_->http(), timeout); }

  std::unique_ptr<fcgi::Server> server_;
};

// HTTP/1.1 keeps a connection unless a request says close; the answer says
// nothing of it then, and Connection: close on the last before its end.
TEST_F(Listener, KeepsAnHttp11ConnectionUntilARequestSaysClose) {
  http::Client client(connect());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const bool quit = i % 2 == 0;
    ASSERT_TRUE(
        client.send(http::get(kPage + (quit ? "?command=Quit" : "?command=AddItem&Type=CD"))));
    const http::Answer answer = client.read();
    expectPage(answer, quit ? "quit.txt" : "add-item-type-cd.txt");
    EXPECT_TRUE(answer.values("connection").empty());
  }
  ASSERT_TRUE(client.send(http::get(kPage, "Connection: close\r\n")));
  const http::Answer last = client.read();
  expectPage(last, "empty.txt");
  EXPECT_TRUE(last.closes());
  EXPECT_TRUE(client.ends());
}

struct Keeping {
  const char* name;
  std::string request;
  bool kept;
  const char* says;  // the answer's Connection, or "" for none
};

const Keeping kKeeping[] = {
    {"Http10", "GET " + kPage + " HTTP/1.0\r\n\r\n", false, "close"},
    {"Http10KeepAlive", "GET " + kPage + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
     "keep-alive"},
    {"Http10KeepAliveAndClose",
     "GET " + kPage + " HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false, "close"},
    {"Http11", http::get(kPage), true, ""},
    {"Http11CloseAmongOthers", http::get(kPage, "Connection: TE, Close\r\n"), false, "close"},
    {"Http11KeepAlive", http::get(kPage, "Connection: keep-alive\r\n"), true, ""},
    {"Http11NotFound", http::get("/x"), true, ""},
    {"Http11BodyOnGet", http::get(kPage, "Content-Length: 3\r\n") + "abc", false, "close"},
    // Nothing after an answer that says close is answered, though its
    // request's body was read and a request came after it.
    {"Http11BodyOnGetThenAnother",
     http::get(kPage, "Content-Length: 3\r\n") + "abc" + http::get(kPage), false, "close"},
    {"Http11PostWithBodyAndCloseThenAnother",
     "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc" +
         http::get(kPage),
     false, "close"},
    {"Http10PostWithBodyThenAnother",
     "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc" + http::get(kPage), false, "close"},
};

class Keeps : public Listener, public testing::WithParamInterface<Keeping> {};

TEST_P(Keeps, AsTheVersionAndConnectionSay) {
  http::Client client(connect(2));
  ASSERT_TRUE(client.send(GetParam().request));
  const http::Answer answer = client.read();
  expectWellFormed(answer);
  EXPECT_EQ(answer.value("connection"), GetParam().says);
  if (GetParam().kept) {
    ASSERT_TRUE(client.send(http::get(kPage + "?command=Quit")));
    expectPage(client.read(), "quit.txt");
  } else {
    EXPECT_TRUE(client.ends());
  }
}

INSTANTIATE_TEST_SUITE_P(Connection, Keeps, testing::ValuesIn(kKeeping),
                         [](const auto& info) { return std::string(info.param.name); });

// Heads sent together are answered in order, each whole, under the turns
// other connections get too; a head refused among them is answered, and
// nothing after it.
TEST_F(Listener, AnswersPipelinedHeadsInOrderAndNothingAfterARefusedOne) {
  struct Asked {
    std::string request;
    int status;
    const char* page;  // the body's expected response, for a page
    bool head = false;
  };
  std::vector<Asked> asked;
  for (int i = 0; i < 40; ++i) {
    asked.push_back({http::get(kPage + "?command=Quit"), 200, "quit.txt"});
    asked.push_back({http::get("/"), 302, nullptr});
    asked.push_back({"HEAD " + kPage + " HTTP/1.1\r\nHost: h\r\n\r\n", 200, nullptr, true});
    asked.push_back({http::get("/cgi-bin/other.cgi"), 404, nullptr});
    asked.push_back({"DELETE " + kPage + " HTTP/1.1\r\nHost: h\r\n\r\n", 405, nullptr});
    asked.push_back({http::get(kPage + "?command=AddItem&Type=CD"), 200, "add-item-type-cd.txt"});
  }
  std::string all;
  for (const Asked& a : asked)
    all += a.request;
  http::Client client(connect(2));
  ASSERT_TRUE(client.send(all));
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    const http::Answer answer = client.read(asked[i].head);
    expectWellFormed(answer);
    ASSERT_EQ(answer.status, asked[i].status);
    if (asked[i].page != nullptr) {
      EXPECT_TRUE(answer.body == bodyOf(asked[i].page));
    }
  }
  ASSERT_TRUE(client.send(http::get("/") + "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n" +
                          http::get(kPage + "?command=Quit")));
  EXPECT_EQ(client.read().status, 302);
  const http::Answer refused = client.read();
  expectWellFormed(refused);
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.closes());
  EXPECT_TRUE(client.ends()) << "more came: " << client.held().substr(0, 60);
}

// HEAD gets GET's head, its Content-Length the body's it does not carry.
TEST_F(Listener, AnswersHeadWithTheHeadOfGet) {
  for (const std::string& target : {kPage + "?command=AddStudent", std::string("/"),
                                    std::string("/x"), std::string("/html-fcgi-ping")}) {
    SCOPED_TRACE(target);
    http::Client client(connect());
    ASSERT_TRUE(client.send(http::get(target) + "HEAD " + target + " HTTP/1.1\r\nHost: h\r\n\r\n" +
                            http::get(kPage + "?command=Quit")));
    const http::Answer get = client.read();
    const http::Answer head = client.read(true);
    expectWellFormed(head);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.fields, get.fields);
    EXPECT_EQ(head.value("content-length"), std::to_string(get.body.size()));
    expectPage(client.read(), "quit.txt");
  }
}

// Date is the second the answer was made in, never one gone by: 12
// requests over two seconds, each Date between the second it was sent in
// and the one it came back in.
TEST_F(Listener, DatesEachAnswerWithItsSecond) {
  http::Client client(connect());
  for (int i = 0; i < 12; ++i) {
    const std::time_t sent = std::time(nullptr);
    ASSERT_TRUE(client.send(http::get("/x")));
    const http::Answer answer = client.read();
    const std::time_t came = std::time(nullptr);
    std::tm date{};
    const std::string text = answer.value("date");
    ASSERT_NE(strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date), nullptr) << text;
    const std::time_t dated = timegm(&date);
    EXPECT_GE(dated, sent) << text;
    EXPECT_LE(dated, came) << text;
    std::this_thread::sleep_for(std::chrono::milliseconds(170));
  }
}

// The page where HTML_FCGI_HTTP_PATH puts it: / goes there, the usual path
// is none.
TEST_F(Listener, ServesThePageAtItsPath) {
  server_->stop();
  start({"HTML_FCGI_HTTP_PATH=/register/html.cgi"});
  expectPage(http::ask(server_->http(), http::get("/register/html.cgi?command=Quit")), "quit.txt");
  const http::Answer root = http::ask(server_->http(), http::get("/"));
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.value("location"), "/register/html.cgi");
  EXPECT_EQ(http::ask(server_->http(), http::get(kPage)).status, 404);
}

// Both listeners at once, in the same loops, each with its own protocol.
TEST_F(Listener, AnswersFastCgiBesideHttp) {
  http::Client client(connect());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.send(http::get(kPage + "?command=Quit")));
    expectPage(client.read(), "quit.txt");
    expectExact(server_->ask("command=Quit"), expected("quit.txt"));
  }
}

// The access log: a line for each answer in the combined format, what a
// peer sent escaped and cut short, nothing for the FastCGI listener's.
TEST_F(Listener, LogsEachAnswerInTheCombinedFormat) {
  server_->stop();
  start({"HTML_FCGI_ACCESS_LOG=@/access.log"});
  const std::string agent = "Mozilla/5.0 \"quoted\" \\ \xc3\xa9";
  http::Client client(connect());
  ASSERT_TRUE(client.send(
      http::get(kPage + "?command=Quit", "User-Agent: " + agent + "\r\nReferer: http://r/x\r\n")));
  expectPage(client.read(), "quit.txt");
  ASSERT_TRUE(client.send("HEAD /x HTTP/1.1\r\nHost: h\r\nUser-Agent: " + std::string(3000, 'a') +
                          "\r\n\r\n"));
  EXPECT_EQ(client.read(true).status, 404);
  expectExact(server_->ask("command=Quit"), expected("quit.txt"));
  ASSERT_TRUE(client.send("GET /\x1b[31m HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(client.read().status, 400);
  EXPECT_TRUE(client.ends());
  // The lines are written at the end of a loop's turn, or by the stop.
  const int status = server_->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  std::ifstream file(server_->folder() + "/access.log");
  std::vector<std::string> lines;
  // The time between its brackets, [03/Jan/2027:09:37:29 +0000], becomes [T].
  const std::string time = "[99/Aaa/9999:99:99:99 s9999]";
  for (std::string line; std::getline(file, line);) {
    const size_t open = line.find('[');
    if (open != std::string::npos && shaped(line.substr(open, time.size()), time))
      line.replace(open, time.size(), "[T]");
    lines.push_back(line);
  }
  const std::vector<std::string> expectedLines = {
      "unix: - - [T] \"GET /cgi-bin/html.cgi?command=Quit HTTP/1.1\" 200 " +
          std::to_string(bodyOf("quit.txt").size()) +
          " \"http://r/x\" \"Mozilla/5.0 \\\"quoted\\\" \\\\ \\xc3\\xa9\"",
      "unix: - - [T] \"HEAD /x HTTP/1.1\" 404 - \"-\" \"" + std::string(765, 'a') + "...\"",
      "unix: - - [T] \"GET /\\x1b[31m HTTP/1.1\" 400 16 \"-\" \"-\"",
  };
  EXPECT_EQ(lines, expectedLines);
  unlink((server_->folder() + "/access.log").c_str());
  server_.reset();
}

struct StatusPeer {
  const char* name;
  bool tcp;          // from loopback over TCP, else on the unix socket
  const char* from;  // HTML_FCGI_STATUS_FROM, or null for none
  bool allowed;
};

const StatusPeer kStatusPeers[] = {
    {"LoopbackByDefault", true, nullptr, true},
    {"UnixSocketByDefault", false, nullptr, true},
    {"LoopbackNotListed", true, "10.0.0.0/8, fd00::/8", false},
    {"LoopbackListed", true, "10.0.0.0/8 127.0.0.1/32", true},
    {"UnixSocketWhateverTheList", false, "10.0.0.0/8", true},
    {"EmptyIsTheDefault", true, "", true},
};

class StatusFrom : public testing::TestWithParam<StatusPeer> {};

// The status and ping are answered to the peers HTML_FCGI_STATUS_FROM
// allows; to any other they are paths like any other, 404.
TEST_P(StatusFrom, AnswersThePeersAllowed) {
  const StatusPeer& c = GetParam();
  std::vector<std::string> environment = {kProcessQuery, "HTML_FCGI_STATUS_PATH=/html-fcgi-status",
                                          "HTML_FCGI_PING_PATH=/html-fcgi-ping"};
  std::string where;
  if (c.tcp) {
    const int port = freePort(AF_INET);
    where = "127.0.0.1:" + std::to_string(port);
    environment.push_back("HTML_FCGI_HTTP_LISTEN=" + where);
  } else {
    environment.push_back("HTML_FCGI_HTTP_LISTEN=@/http.sock");
  }
  if (c.from != nullptr) environment.push_back(std::string("HTML_FCGI_STATUS_FROM=") + c.from);
  fcgi::Server server(HTML_FCGI_PATH, environment);
  if (!c.tcp) where = server.http();
  const http::Answer ping = http::ask(where, http::get("/html-fcgi-ping"));
  const http::Answer status = http::ask(where, http::get("/html-fcgi-status?json"));
  expectWellFormed(ping);
  expectWellFormed(status);
  if (c.allowed) {
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "pong\n");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.value("content-type"), "application/json");
    EXPECT_NE(status.body.find("\"accepted_connections\": "), std::string::npos) << status.body;
  } else {
    EXPECT_EQ(ping.status, 404);
    EXPECT_EQ(status.status, 404);
    EXPECT_EQ(status.body.find("accepted"), std::string::npos);
  }
  expectPage(http::ask(where, http::get(kPage + "?command=Quit")), "quit.txt");
  const int stopped = server.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << "wait status " << stopped;
  EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Status, StatusFrom, testing::ValuesIn(kStatusPeers),
                         [](const auto& info) { return std::string(info.param.name); });

// At the stop, a kept connection with nothing asked ends at once; a request
// whose head is still coming is answered, with Connection: close.
TEST_F(Listener, StopsKeptConnectionsAndAnswersTheRequestBeingRead) {
  http::Client idle(connect());
  ASSERT_TRUE(idle.send(http::get(kPage)));
  expectPage(idle.read(), "empty.txt");
  http::Client reading(connect());
  ASSERT_TRUE(reading.send(http::get(kPage + "?command=Quit")));
  expectPage(reading.read(), "quit.txt");
  ASSERT_TRUE(reading.send("GET " + kPage + "?command=Quit HTTP/1.1\r\nHo"));
  // The loops have read the half head before the signal.
  std::this_thread::sleep_for(100ms);
  kill(server_->pid(), SIGTERM);
  EXPECT_TRUE(idle.ends());
  ASSERT_TRUE(reading.send("st: h\r\n\r\n"));
  const http::Answer last = reading.read();
  expectPage(last, "quit.txt");
  EXPECT_TRUE(last.closes());
  EXPECT_TRUE(reading.ends());
  const int status = server_->waitForEnd(5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(server_->errors(), "");
  server_.reset();
}

// Listening sockets that systemd hands over (sd_listen_fds(3)), from
// descriptor 3 on, named by LISTEN_FDNAMES: http for HTTP's, any other
// name FastCGI's.
struct Handed {
  const char* name;
  const char* names;  // LISTEN_FDNAMES, or null for none
  int sockets;        // from descriptor 3 on: FastCGI's, then HTTP's
  bool fastcgi, http;
};

const Handed kHanded[] = {
    {"BothNamed", "html-fcgi.socket:http", 2, true, true},
    {"HttpAlone", "http", 1, false, true},
    {"UnnamedIsFastCgi", nullptr, 1, true, false},
};

class HandedBySystemd : public testing::TestWithParam<Handed> {};

TEST_P(HandedBySystemd, AnswersEachItsProtocol) {
  const Handed& c = GetParam();
  const Folder folder;
  const std::string fastcgiPath = folder.path + "/fastcgi.sock",
                    httpPath = folder.path + "/http.sock";
  std::vector<int> sockets;
  if (c.fastcgi) sockets.push_back(fcgi::listenAt(fastcgiPath));
  if (c.http) sockets.push_back(fcgi::listenAt(httpPath));
  // LISTEN_PID must be html.fcgi's own: the shell's, which it becomes.
  std::string wrapper = folder.path + "/with-listen-pid";
  ASSERT_TRUE(writeWrapper(wrapper, "env LISTEN_PID=$$"));
  std::vector<std::string> environment = {kProcessQuery,
                                          "LISTEN_FDS=" + std::to_string(sockets.size())};
  if (c.names != nullptr) environment.push_back(std::string("LISTEN_FDNAMES=") + c.names);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (std::size_t i = 0; i < sockets.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, sockets[i], static_cast<int>(3 + i));
  std::vector<char*> envp;
  for (std::string& e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {wrapper.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, wrapper.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  for (const int fd : sockets)
    close(fd);
  if (c.fastcgi) expectExact(fcgi::ask(fastcgiPath, "command=Quit"), expected("quit.txt"));
  if (c.http) expectPage(http::ask(httpPath, http::get(kPage + "?command=Quit")), "quit.txt");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

INSTANTIATE_TEST_SUITE_P(Sockets, HandedBySystemd, testing::ValuesIn(kHanded),
                         [](const auto& info) { return std::string(info.param.name); });

// A descriptor that LISTEN_FDS hands but that is no listening socket (closed,
// a file, a socket that does not listen) or a second one for its protocol
// ends the start with status 64 and a line that names it.
struct NotHanded {
  const char* name;
  const char* open;  // what descriptor 3 is: a file's path, or null for closed
  bool socket;       // a socket that does not listen, in place of the file
  const char* says;
  bool second = false;  // two listening sockets, 3 and 4, both named http
};

const NotHanded kNotHanded[] = {
    {"Closed", nullptr, false, "descriptor 3, which LISTEN_FDS hands as http, is not a socket"},
    {"File", "/dev/null", false, "descriptor 3, which LISTEN_FDS hands as http, is not a socket"},
    {"NotListening", nullptr, true,
     "descriptor 3, which LISTEN_FDS hands as http, is a socket that does not listen"},
    {"SecondForHttp", nullptr, false,
     "descriptor 4, which LISTEN_FDS hands as http, is a second socket for HTTP, which html.fcgi "
     "takes one of (a ListenStream= added to a socket unit's, not in place of it?)",
     true},
};

class NotHandedBySystemd : public testing::TestWithParam<NotHanded> {};

TEST_P(NotHandedBySystemd, EndsTheStart) {
  const NotHanded& c = GetParam();
  const Folder folder;
  std::string wrapper = folder.path + "/with-listen-pid";
  const std::string errors = folder.path + "/errors";
  ASSERT_TRUE(writeWrapper(wrapper, "env LISTEN_PID=$$"));
  std::string fds = c.second ? "LISTEN_FDS=2" : "LISTEN_FDS=1",
              names = c.second ? "LISTEN_FDNAMES=http:http" : "LISTEN_FDNAMES=http";
  const int listening[] = {c.second ? fcgi::listenAt(folder.path + "/a.sock") : -1,
                           c.second ? fcgi::listenAt(folder.path + "/b.sock") : -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT, 0600);
  const int unbound = c.socket ? socket(AF_UNIX, SOCK_STREAM, 0) : -1;
  if (c.open != nullptr) posix_spawn_file_actions_addopen(&actions, 3, c.open, O_RDONLY, 0);
  if (unbound >= 0) posix_spawn_file_actions_adddup2(&actions, unbound, 3);
  for (int i = 0; i < 2; ++i) {
    if (listening[i] >= 0) posix_spawn_file_actions_adddup2(&actions, listening[i], 3 + i);
  }
  if (c.open == nullptr && unbound < 0 && !c.second) posix_spawn_file_actions_addclose(&actions, 3);
  char* envp[] = {fds.data(), names.data(), nullptr};
  char* argv[] = {wrapper.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, wrapper.c_str(), &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  if (unbound >= 0) close(unbound);
  for (const int fd : listening) {
    if (fd >= 0) close(fd);
  }
  // Within seconds: one that took the socket that does not listen would run on.
  int status = 0;
  for (int tenth = 0; tenth < 50 && waitpid(pid, &status, WNOHANG) == 0; ++tenth)
    std::this_thread::sleep_for(100ms);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 64) << "wait status " << status;
  std::ifstream file(errors);
  std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said, std::string("html.fcgi: ") + c.says + "\n");
}

INSTANTIATE_TEST_SUITE_P(Descriptors, NotHandedBySystemd, testing::ValuesIn(kNotHanded),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
