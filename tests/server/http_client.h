// A small HTTP/1.1 client of the tests' own: it writes requests exactly as
// given and reads answers strictly, as framed by their Content-Length, so
// that an answer that is too long, too short or framed otherwise shows.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fcgi_client.h"

namespace http {

struct Answer {
  int status = 0;                                           // 0: none came
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case
  std::string body;
  std::vector<std::string> problems;

  // The values of the field name (lower case), in order.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [n, v] : fields)
      if (n == name) found.push_back(v);
    return found;
  }
  std::string value(std::string_view name) const {
    const std::vector<std::string> found = values(name);
    return found.size() == 1 ? found[0] : "";
  }
  bool closes() const { return value("connection") == "close"; }
};

// A connection, reading answers one after the other; reads give up after
// the timeout the connection was made with.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }

  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) { return fd_ >= 0 && fcgi::sendAll(fd_, bytes); }

  // The next answer; head says it is one to a HEAD, with no body.
  Answer read(bool head = false) {
    Answer answer;
    std::size_t end;
    while ((end = held_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        answer.problems.push_back(held_.empty() ? "no answer" : "the head ends early");
        return answer;
      }
    }
    const std::string text = held_.substr(0, end + 2);
    held_.erase(0, end + 4);
    std::size_t at = text.find("\r\n");
    const std::string line = text.substr(0, at);
    if (line.rfind("HTTP/1.1 ", 0) != 0 || line.size() < 13 || line[12] != ' ') {
      answer.problems.push_back("status line '" + line + "'");
      return answer;
    }
    answer.status = std::atoi(line.c_str() + 9);
    for (at += 2; at < text.size();) {
      const std::size_t ends = text.find("\r\n", at);
      const std::string field = text.substr(at, ends - at);
      at = ends + 2;
      const std::size_t colon = field.find(": ");
      if (colon == std::string::npos || colon == 0) {
        answer.problems.push_back("field line '" + field + "'");
        continue;
      }
      std::string name = field.substr(0, colon);
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      answer.fields.emplace_back(name, field.substr(colon + 2));
    }
    const std::vector<std::string> lengths = answer.values("content-length");
    if (lengths.size() != 1 || !answer.values("transfer-encoding").empty()) {
      answer.problems.push_back("not framed by one Content-Length");
      return answer;
    }
    if (head) return answer;
    const std::size_t length = std::stoul(lengths[0]);
    while (held_.size() < length) {
      if (!fill()) {
        answer.problems.push_back("the body ends after " + std::to_string(held_.size()) + " of " +
                                  lengths[0] + " bytes");
        return answer;
      }
    }
    answer.body = held_.substr(0, length);
    held_.erase(0, length);
    return answer;
  }

  // True when the connection ends (end of file or a reset) with nothing more
  // sent on it before the read timeout.
  bool ends() {
    if (!held_.empty()) return false;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n > 0) held_.append(buffer, static_cast<std::size_t>(n));
      if (n > 0 || errno != EINTR) return false;
    }
  }

  // Bytes that came and were not read as an answer.
  const std::string& held() const { return held_; }

 private:
  bool fill() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        held_.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int fd_;
  std::string held_;
};

// A connection to where, once something listens there (it may just have
// been started), waiting at most five seconds for that.
inline int connectWhenListening(const std::string& where, int timeoutSeconds = 10) {
  for (int i = 0; i < 500; ++i) {
    const int fd = fcgi::connectTo(where, timeoutSeconds);
    if (fd >= 0 || (errno != ENOENT && errno != ECONNREFUSED)) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

inline std::string get(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + fields + "\r\n";
}

// One request on a connection of its own, which it then closes.
inline Answer ask(const std::string& where, const std::string& request, bool head = false) {
  Client client(connectWhenListening(where));
  if (!client.connected() || !client.send(request)) {
    Answer answer;
    answer.problems.push_back("cannot ask " + where + ": " + std::strerror(errno));
    return answer;
  }
  return client.read(head);
}

}  // namespace http
