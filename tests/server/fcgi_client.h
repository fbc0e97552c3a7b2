// A small FastCGI client writing raw records to a unix socket, and html.fcgi
// run as a FastCGI server runs it: with a listening socket as standard input.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "emulator.h"

namespace fcgi {

enum Type : unsigned char {
  BeginRequest = 1,
  AbortRequest = 2,
  EndRequest = 3,
  Params = 4,
  Stdin = 5,
  Stdout = 6,
  Stderr = 7,
  GetValues = 9,
};

// One record: the header, the content and padding to a multiple of eight.
inline std::string record(unsigned char type, std::uint16_t id, std::string_view content,
                          unsigned char version = 1) {
  const std::size_t padding = (8 - content.size() % 8) % 8;
  std::string r = {static_cast<char>(version),
                   static_cast<char>(type),
                   static_cast<char>(id >> 8),
                   static_cast<char>(id & 0xff),
                   static_cast<char>(content.size() >> 8),
                   static_cast<char>(content.size() & 0xff),
                   static_cast<char>(padding),
                   0};
  r += content;
  r.append(padding, '\0');
  return r;
}

// A whole stream: its content in records of at most 65,535 bytes, then the
// empty record that ends it.
inline std::string stream(unsigned char type, std::uint16_t id, std::string_view content) {
  std::string s;
  for (std::size_t at = 0; at < content.size(); at += 65535) {
    s += record(type, id, content.substr(at, 65535));
  }
  return s + record(type, id, "");
}

inline std::string length(std::size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  return {static_cast<char>(0x80 | (n >> 24)), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

using Variables = std::vector<std::pair<std::string, std::string>>;

inline std::string pairs(const Variables& variables) {
  std::string s;
  for (const auto& [name, value] : variables) {
    s += length(name.size()) + length(value.size()) + name + value;
  }
  return s;
}

constexpr unsigned char responder = 1;
constexpr unsigned char keepConnection = 1;

inline std::string begin(std::uint16_t id, bool keep, unsigned char role = responder) {
  return record(BeginRequest, id,
                std::string{0, static_cast<char>(role),
                            static_cast<char>(keep ? keepConnection : 0), 0, 0, 0, 0, 0});
}

// What a web server passes for a GET request, with QUERY_STRING when it has one.
inline Variables requestVariables(const std::optional<std::string>& query) {
  Variables v = {{"GATEWAY_INTERFACE", "CGI/1.1"},
                 {"REQUEST_METHOD", "GET"},
                 {"SCRIPT_NAME", "/cgi-bin/html.cgi"},
                 {"SCRIPT_FILENAME", "/srv/html.fcgi"},
                 {"SERVER_PROTOCOL", "HTTP/1.1"},
                 {"SERVER_NAME", "127.0.0.1"},
                 {"SERVER_PORT", "8080"},
                 {"REMOTE_ADDR", "127.0.0.1"},
                 {"SERVER_SOFTWARE", "fcgi-test"},
                 {"CONTENT_LENGTH", ""}};
  if (query) v.emplace_back("QUERY_STRING", *query);
  return v;
}

// A whole request: begin, the parameters, an empty standard input.
inline std::string request(std::uint16_t id, const std::optional<std::string>& query,
                           bool keep = false) {
  return begin(id, keep) + stream(Params, id, pairs(requestVariables(query))) +
         stream(Stdin, id, "");
}

// A whole request with the given parameters.
inline std::string requestWith(std::uint16_t id, const Variables& variables, bool keep = false) {
  return begin(id, keep) + stream(Params, id, pairs(variables)) + stream(Stdin, id, "");
}

struct Reply {
  std::string out;
  std::string err;
  bool ended = false;  // an FCGI_END_REQUEST came
  int appStatus = -1;
  int protocolStatus = -1;
  std::vector<std::string> problems;  // what went wrong on the client's side
};

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline bool readExactly(int fd, char* to, std::size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, to, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads records until the FCGI_END_REQUEST of request id.
inline Reply readReply(int fd, std::uint16_t id) {
  Reply reply;
  std::string content;
  for (;;) {
    unsigned char header[8];
    if (!readExactly(fd, reinterpret_cast<char*>(header), sizeof header)) {
      reply.problems.push_back("the connection ended before the request did");
      return reply;
    }
    const std::size_t size = header[4] << 8 | header[5];
    content.resize(size + header[6]);
    if (!readExactly(fd, content.data(), content.size())) {
      reply.problems.push_back("the connection ended inside a record");
      return reply;
    }
    content.resize(size);
    if (header[0] != 1 || (header[2] << 8 | header[3]) != id) {
      reply.problems.push_back("a record of version " + std::to_string(header[0]) +
                               " for request " + std::to_string(header[2] << 8 | header[3]));
      continue;
    }
    switch (header[1]) {
      case Stdout: reply.out += content; break;
      case Stderr: reply.err += content; break;
      case EndRequest:
        reply.ended = true;
        if (size >= 5) {
          const auto* c = reinterpret_cast<const unsigned char*>(content.data());
          reply.appStatus = static_cast<int>(static_cast<std::uint32_t>(c[0]) << 24 | c[1] << 16 |
                                             c[2] << 8 | c[3]);
          reply.protocolStatus = c[4];
        }
        return reply;
      default: reply.problems.push_back("a record of type " + std::to_string(header[1]));
    }
  }
}

// A connected socket whose reads give up after a while, so that a test that
// gets no answer fails instead of hanging. where is a unix socket's path, or
// A.B.C.D:PORT or [IPv6]:PORT.
inline int connectTo(const std::string& where, int timeoutSeconds = 10) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (where.rfind('/', 0) == 0) {
    auto* un = reinterpret_cast<sockaddr_un*>(&address);
    un->sun_family = AF_UNIX;
    std::strncpy(un->sun_path, where.c_str(), sizeof un->sun_path - 1);
    size = sizeof *un;
  } else {
    const std::size_t colon = where.rfind(':');
    const auto port = htons(static_cast<std::uint16_t>(std::atoi(where.c_str() + colon + 1)));
    if (where[0] == '[') {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = port;
      inet_pton(AF_INET6, where.substr(1, colon - 2).c_str(), &in6->sin6_addr);
      size = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_port = port;
      inet_pton(AF_INET, where.substr(0, colon).c_str(), &in->sin_addr);
      size = sizeof *in;
    }
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  const timeval timeout{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

// True when the other side ends the connection (end of file or a reset)
// before the read timeout, whatever it sends first.
inline bool endsConnection(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One request on a connection of its own.
inline Reply ask(const std::string& path, const std::optional<std::string>& query) {
  const int fd = connectTo(path);
  if (fd < 0) {
    Reply reply;
    reply.problems.push_back("cannot connect to " + path + ": " + std::strerror(errno));
    return reply;
  }
  Reply reply = sendAll(fd, request(1, query)) ? readReply(fd, 1) : Reply{};
  close(fd);
  return reply;
}

// A listening unix socket at path.
inline int listenAt(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1024) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// html.fcgi started with a listening socket on standard input, as spawn-fcgi
// starts it, in a folder of its own, with the given environment and its
// standard error kept in a file. An @ in the environment is that folder:
// HTML_FCGI_HTTP_LISTEN=@/http.sock is its HTTP listener at http().
class Server {
 public:
  // With input given, standard input is that file descriptor instead (or
  // /dev/null for -1): a wrong setup.
  Server(const std::string& program, std::vector<std::string> environment,
         std::optional<int> input = std::nullopt) {
    char folder[] = "/tmp/html-fcgi-test.XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    socket_ = folder_ + "/html.fcgi.sock";
    for (std::string& variable : environment) {
      if (const std::size_t at = variable.find("=@/"); at != std::string::npos)
        variable.replace(at + 1, 1, folder_);
    }
    const int listening = input ? *input : listenAt(socket_);
    pid_ = spawn(program, listening, std::move(environment));
    if (!input && listening >= 0) close(listening);
  }

 private:
  pid_t spawn(const std::string& program, int input, std::vector<std::string> environment) {
    const int err =
        open((folder_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) {
      posix_spawn_file_actions_adddup2(&actions, input, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // The sanitizers' options reach the program as they reach the test.
    for (const char* inherited : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(inherited)) {
        environment.push_back(std::string(inherited) + "=" + value);
      }
    }
    std::vector<char*> envp;
    for (std::string& e : environment)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> command = emulator::command(program);
    std::vector<char*> argv;
    for (std::string& a : command)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (err >= 0) close(err);
    return pid;
  }

 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ~Server() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) {
      unlink(socket_.c_str());
      unlink(http().c_str());
      unlink((folder_ + "/stderr").c_str());
      rmdir(folder_.c_str());
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }
  const std::string& folder() const { return folder_; }
  std::string http() const { return folder_ + "/http.sock"; }

  // False once the program has ended; its wait status is then kept.
  bool running() {
    if (pid_ > 0 && !waited_ && waitpid(pid_, &status_, WNOHANG) == pid_) waited_ = true;
    return pid_ > 0 && !waited_;
  }

  Reply ask(const std::optional<std::string>& query) const { return fcgi::ask(socket_, query); }

  // Sends signal and waits for the end, at most timeout; returns the wait
  // status, or -1 if it did not end in time (it is killed then).
  int stop(int signal = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    kill(pid_, signal);
    return waitForEnd(timeout);
  }

  int waitForEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        waited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pid_ > 0 ? status_ : -1;
  }

  std::string errors() const {
    std::ifstream file(folder_ + "/stderr", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // The program's resident memory in KiB, from /proc.
  long residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

 private:
  std::string folder_;
  std::string socket_;
  pid_t pid_ = -1;
  bool waited_ = false;
  int status_ = 0;
};

}  // namespace fcgi
