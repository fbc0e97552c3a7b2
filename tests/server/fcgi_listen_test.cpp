// html.fcgi listening on an address of its own (HTML_FCGI_LISTEN), when it is
// not handed a listening socket: each form of address, and each error.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fcgi_checks.h"
#include "fcgi_client.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace fcgi::checks;

// html.fcgi with standard input /dev/null and HTML_FCGI_LISTEN=listen, and
// FCGI_WEB_SERVER_ADDRS=peers unless peers is null.
std::unique_ptr<fcgi::Server> listeningAt(const std::string& listen, const char* peers = nullptr) {
  std::vector<std::string> environment = {kProcessQuery, "HTML_FCGI_LISTEN=" + listen};
  if (peers != nullptr) environment.push_back(std::string("FCGI_WEB_SERVER_ADDRS=") + peers);
  return std::make_unique<fcgi::Server>(HTML_FCGI_PATH, environment, -1);
}

// Asks once the program listens, waiting for that at most 5 seconds.
fcgi::Reply askWhenListening(const std::string& address) {
  for (int i = 0; i < 500; ++i) {
    const int fd = fcgi::connectTo(address);
    if (fd >= 0) {
      close(fd);
      break;
    }
    usleep(10'000);
  }
  return fcgi::ask(address, "command=Quit");
}

// Stops with status 0, having said nothing but what holds says.
void expectStopsCleanly(fcgi::Server& server, const char* says = nullptr) {
  const int status = server.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  const std::string errors = server.errors();
  if (says == nullptr) {
    EXPECT_EQ(errors, "");
  } else {
    EXPECT_NE(errors.find(says), std::string::npos) << errors;
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "not one line: " << errors;
  }
}

struct Form {
  const char* name;
  int family;
  const char* host;            // A.B.C.D or [IPv6], with the port added
  const char* peers;           // FCGI_WEB_SERVER_ADDRS, or null for none
  bool answered;               // the test's connection from loopback is answered, not closed
  const char* says = nullptr;  // the line html.fcgi writes at the start, if any
};

// Every address of a host, and no list of those that may connect.
constexpr char kAnyPeer[] =
    "not a loopback address, with FCGI_WEB_SERVER_ADDRS unset: any peer that reaches it is "
    "answered";

class ListenOn : public testing::TestWithParam<Form> {};

TEST_P(ListenOn, AnswersThere) {
  const int port = freePort(GetParam().family);
  if (port < 0) GTEST_SKIP() << "no loopback address of this family";
  const std::string address = std::string(GetParam().host) + ":" + std::to_string(port);
  const auto server = listeningAt(address, GetParam().peers);
  ASSERT_TRUE(server->started());
  const fcgi::Reply reply = askWhenListening(address);
  if (GetParam().answered) {
    expectExact(reply, expected("quit.txt"));
  } else {
    EXPECT_FALSE(reply.ended);
    EXPECT_EQ(reply.out, "");
  }
  expectStopsCleanly(*server, GetParam().says);
  EXPECT_EQ(fcgi::connectTo(address), -1) << "still listening after the stop";
}

void PrintTo(const Form& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Tcp, ListenOn,
    testing::Values(Form{"IPv4", AF_INET, "127.0.0.1", nullptr, true},
                    Form{"IPv6", AF_INET6, "[::1]", nullptr, true},
                    Form{"IPv4EmptyPeers", AF_INET, "127.0.0.1", "", true},
                    Form{"IPv4Listed", AF_INET, "127.0.0.1", "10.0.0.1, 127.0.0.1", true},
                    Form{"IPv4Unlisted", AF_INET, "127.0.0.1", "10.0.0.1,::1", false},
                    Form{"IPv6Listed", AF_INET6, "[::1]", "127.0.0.1,::1", true},
                    Form{"IPv6Unlisted", AF_INET6, "[::1]", "127.0.0.1,::2", false},
                    Form{"IPv4AnyAddress", AF_INET, "0.0.0.0", nullptr, true, kAnyPeer},
                    Form{"IPv4AnyAddressListed", AF_INET, "0.0.0.0", "127.0.0.1", true},
                    Form{"IPv6AnyAddress", AF_INET6, "[::]", nullptr, true, kAnyPeer}),
    [](const auto& info) { return std::string(info.param.name); });

// A unix socket of mode 0660, removed again at the stop; a stale one, which
// nothing listens on, is replaced.
TEST(ListenOnUnixSocket, MadeWithModeAndRemovedAtTheStop) {
  Folder folder;
  const std::string path = folder.path + "/own.sock";
  const int stale = fcgi::listenAt(path);
  ASSERT_GE(stale, 0);
  close(stale);
  const auto server = listeningAt(path);
  ASSERT_TRUE(server->started());
  expectExact(askWhenListening(path), expected("quit.txt"));
  struct stat file {};
  ASSERT_EQ(lstat(path.c_str(), &file), 0);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0660u);
  EXPECT_EQ(file.st_uid, getuid());
  expectStopsCleanly(*server);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file is left";
}

// A start that fails after the socket is made, here for want of
// descriptors for its loops, removes the socket file it made.
TEST(ListenOnUnixSocket, RemovedWhenTheStartFailsAfterIt) {
#if defined(HTML_CGI_EMULATOR) || defined(HTML_CGI_SANITIZED)
  GTEST_SKIP() << "the emulator and the sanitizers need descriptors of their own";
#endif
  Folder folder;
  const std::string path = folder.path + "/own.sock";
  const std::string wrapper = folder.path + "/few-files";
  ASSERT_TRUE(writeWrapper(wrapper, "prlimit --nofile=6:6"));
  fcgi::Server server(wrapper, {kProcessQuery, "HTML_FCGI_LISTEN=" + path, "HTML_FCGI_THREADS=2"},
                      -1);
  ASSERT_TRUE(server.started());
  const int status = server.waitForEnd(5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 71) << "wait status " << status;
  const std::string errors = server.errors();
  EXPECT_EQ(errors.rfind("html.fcgi: cannot start", 0), 0u) << errors;
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file is left";
}

// What another instance, or an administrator, may put at the path of a
// running html.fcgi's socket: the stop removes only the file html.fcgi made.
struct Replacement {
  const char* name;
  bool socket;  // another listening socket, else a plain file
};

class ReplacedSocket : public testing::TestWithParam<Replacement> {};

TEST_P(ReplacedSocket, IsLeftAtTheStop) {
  Folder folder;
  const std::string path = folder.path + "/shared.sock";
  const auto server = listeningAt(path);
  ASSERT_TRUE(server->started());
  expectExact(askWhenListening(path), expected("quit.txt"));
  ASSERT_EQ(unlink(path.c_str()), 0);
  const int other = GetParam().socket ? fcgi::listenAt(path)
                                      : open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  struct stat before {};
  ASSERT_EQ(lstat(path.c_str(), &before), 0);
  expectStopsCleanly(*server);
  struct stat after {};
  EXPECT_EQ(lstat(path.c_str(), &after), 0) << "the replacement is removed";
  EXPECT_EQ(after.st_ino, before.st_ino);
  close(other);
}

void PrintTo(const Replacement& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Unix, ReplacedSocket,
                         testing::Values(Replacement{"BySocket", true},
                                         Replacement{"ByFile", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Handed a listening socket, html.fcgi takes it and leaves the address alone.
TEST(ListenOnUnixSocket, StandardInputComesFirst) {
  Folder folder;
  const std::string path = folder.path + "/unused.sock";
  fcgi::Server server(HTML_FCGI_PATH, {kProcessQuery, "HTML_FCGI_LISTEN=" + path});
  ASSERT_TRUE(server.started());
  expectExact(askWhenListening(server.socket()), expected("quit.txt"));
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  expectStopsCleanly(server);
}

struct WrongAddress {
  const char* name;
  std::string listen;  // @ is replaced by the test's folder, % by a port in use, # by a free one
  int status;
  const char* says;
  const char* peers = nullptr;  // FCGI_WEB_SERVER_ADDRS, or null for none
};

const WrongAddress kWrongAddresses[] = {
    {"RelativePath", "html.sock", 78, "neither an absolute path nor an address with a port"},
    {"HostName", "localhost:9000", 78, "'localhost' is not an IPv4 address"},
    {"ShortIPv4", "127.1:9000", 78, "'127.1' is not an IPv4 address"},
    {"IPv6WithoutBrackets", "::1:9000", 78, "is not an IPv4 address"},
    {"IPv6WithoutPort", "[::1]", 78, "neither an absolute path"},
    {"BadIPv6", "[::g]:9000", 78, "'::g' is not an IPv6 address"},
    {"NoPort", "127.0.0.1:", 78, "the port is not a number from 1 to 65535"},
    {"PortZero", "127.0.0.1:0", 78, "the port is not a number"},
    {"PortTooBig", "127.0.0.1:65536", 78, "the port is not a number"},
    {"HugePort", "127.0.0.1:99999999999999999999", 78, "the port is not a number"},
    {"PortWithLetters", "127.0.0.1:90x", 78, "the port is not a number"},
    {"PathTooLong", "/" + std::string(120, 'p'), 78, "longer than 107 bytes"},
    {"NoSuchFolder", "@/missing/html.sock", 71, "bind: No such file or directory"},
    {"AddressNotHere", "192.0.2.1:9000", 71, "bind: Cannot assign requested address"},
    {"PortInUse", "127.0.0.1:%", 71, "bind: Address already in use"},
    {"SocketInUse", "@/live.sock", 71, "bind: Address already in use"},
    // Found at once: the probe of the file does not wait for room in its queue.
    {"SocketInUseWithAFullQueue", "@/full.sock", 71, "bind: Address already in use"},
    {"NotASocketFile", "@/file", 71, "the path exists and is not a socket"},
    {"PeerNotAnAddress", "127.0.0.1:#", 78,
     "FCGI_WEB_SERVER_ADDRS: 'localhost' is not an IPv4 or IPv6 address", "127.0.0.1,localhost"},
    {"PeerInBrackets", "[::1]:#", 78, "'[::1]' is not an IPv4 or IPv6 address", "[::1]"},
    {"PeersSeparatorsAlone", "127.0.0.1:#", 78, "holds no address", ", "},
};

class WrongListen : public testing::TestWithParam<WrongAddress> {};

// A unix socket listening at path that accepts nothing, and the connections
// that fill its queue; the listener first.
std::vector<int> listenerWithAFullQueue(const std::string& path) {
  std::vector<int> fds = {socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const auto* a = reinterpret_cast<const sockaddr*>(&address);
  if (bind(fds[0], a, sizeof address) != 0 || listen(fds[0], 0) != 0) return fds;
  for (int i = 0; i < 64; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fds.push_back(fd);
    if (connect(fd, a, sizeof address) != 0) break;
  }
  return fds;
}

// A wrong address ends the program at once, with a status and one line that say why.
TEST_P(WrongListen, IsReportedWithItsStatus) {
  Folder folder;
  // What the cases need in place: something listening, a plain file.
  const int live = fcgi::listenAt(folder.path + "/live.sock");
  const std::vector<int> full = listenerWithAFullQueue(folder.path + "/full.sock");
  close(open((folder.path + "/file").c_str(), O_WRONLY | O_CREAT, 0600));
  const int inUse = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof in;
  ASSERT_EQ(bind(inUse, reinterpret_cast<sockaddr*>(&in), size), 0);
  ASSERT_EQ(listen(inUse, 1), 0);
  getsockname(inUse, reinterpret_cast<sockaddr*>(&in), &size);

  std::string listen = GetParam().listen;
  if (const auto at = listen.find('@'); at != std::string::npos) listen.replace(at, 1, folder.path);
  if (const auto at = listen.find('%'); at != std::string::npos) {
    listen.replace(at, 1, std::to_string(ntohs(in.sin_port)));
  }
  if (const auto at = listen.find('#'); at != std::string::npos) {
    listen.replace(at, 1, std::to_string(freePort(listen[0] == '[' ? AF_INET6 : AF_INET)));
  }
  const auto server = listeningAt(listen, GetParam().peers);
  ASSERT_TRUE(server->started());
  const int status = server->waitForEnd(5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == GetParam().status)
      << "wait status " << status;
  const std::string errors = server->errors();
  EXPECT_EQ(errors.rfind("html.fcgi: ", 0), 0u) << errors;
  EXPECT_NE(errors.find(GetParam().says), std::string::npos) << errors;
  EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "not one line: " << errors;
  close(live);
  close(inUse);
  for (const int fd : full)
    close(fd);
}

void PrintTo(const WrongAddress& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Wrong, WrongListen, testing::ValuesIn(kWrongAddresses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
