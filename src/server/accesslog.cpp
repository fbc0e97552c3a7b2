#include "accesslog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "listen.h"
#include "say.h"

namespace accesslog {

namespace {

constexpr char logVariable[] = "HTML_FCGI_ACCESS_LOG";

// Where the lines go: -1 for none; standard error is written as say.h
// writes it, without waiting.
int logFile = -1;
bool toStandardError = false;

// What each part of a line may take once escaped; the rest of the part is
// cut, and "..." says so. With the address, the time, the status and the
// length, a line stays within maxLine.
constexpr std::size_t lineRoom = 2048, refererRoom = 1024, agentRoom = 768;
static_assert(64 + 32 + lineRoom + 16 + 24 + refererRoom + agentRoom + 16 <= Lines::maxLine);

// Appends text as Apache escapes what it logs: a quote and a backslash
// after a backslash, a byte that is not printable ASCII as \xHH, so that
// nothing a peer sends ends a field or a line, nor reaches a terminal as a
// control sequence. Empty text is "-".
char* escaped(char* to, std::string_view text, std::size_t room) {
  if (text.empty()) {
    *to++ = '-';
    return to;
  }
  char* const end = to + room - 3;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
    if (to + (plain ? 1 : 4) > end) {
      to[0] = to[1] = to[2] = '.';
      return to + 3;
    }
    if (plain) {
      *to++ = c;
    } else if (c == '"' || c == '\\') {
      *to++ = '\\';
      *to++ = c;
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      *to++ = '\\';
      *to++ = 'x';
      *to++ = hex[byte >> 4];
      *to++ = hex[byte & 15];
    }
  }
  return to;
}

char* put(char* to, std::string_view text) {
  if (text.empty()) return to;  // its data may be null, which memcpy must not see
  std::memcpy(to, text.data(), text.size());
  return to + text.size();
}

}  // namespace

void configure() {
  const char* value = std::getenv(logVariable);
  if (value == nullptr || *value == '\0') return;
  if (std::strcmp(value, "-") == 0) {
    toStandardError = true;
    return;
  }
  if (value[0] != '/') {
    fail(configError, std::string(logVariable) + " must be the absolute path of a file, or - for " +
                          "standard error, not '" + value + "'");
  }
  logFile = open(value, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (logFile < 0) {
    fail(systemError, std::string("cannot open the access log ") + value + " (" + logVariable +
                          "): " + std::strerror(errno));
  }
}

bool on() {
  return logFile >= 0 || toStandardError;
}

Peer peerOf(const sockaddr_storage& address) {
  Peer peer;
  if (address.ss_family == AF_INET) {
    peer.address = mapped(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    peer.onUnix = false;
  } else if (address.ss_family == AF_INET6) {
    peer.address = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    peer.onUnix = false;
  }
  return peer;
}

void Lines::stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(time_, sizeof time_, "[%d/%b/%Y:%H:%M:%S %z]", &local);
}

// host - - [time] "request line" status bytes "referer" "user-agent"
void Lines::add(const Entry& entry) {
  if (size_ + maxLine > bound) {
    flush();
    if (size_ + maxLine > bound) return;
  }
  char* const start = held_ + size_;
  char* at = start;
  char address[INET6_ADDRSTRLEN] = "unix:";
  if (!entry.peer.onUnix) {
    if (IN6_IS_ADDR_V4MAPPED(&entry.peer.address)) {
      inet_ntop(AF_INET, &entry.peer.address.s6_addr[12], address, sizeof address);
    } else {
      inet_ntop(AF_INET6, &entry.peer.address, address, sizeof address);
    }
  }
  at = put(at, address);
  at = put(at, " - - ");
  at = put(at, time_);
  at = put(at, " \"");
  at = escaped(at, entry.line, lineRoom);
  char numbers[48];
  const int n =
      entry.bytes > 0
          ? std::snprintf(numbers, sizeof numbers, "\" %d %zu \"", entry.status, entry.bytes)
          : std::snprintf(numbers, sizeof numbers, "\" %d - \"", entry.status);
  at = put(at, {numbers, static_cast<std::size_t>(n)});
  at = escaped(at, entry.referer, refererRoom);
  at = put(at, "\" \"");
  at = escaped(at, entry.agent, agentRoom);
  at = put(at, "\"\n");
  size_ += static_cast<std::size_t>(at - start);
}

// A file takes all of it in one write, which O_APPEND keeps whole beside
// other loops' writes; standard error, a pipe or the journal's socket, is
// given whole lines up to PIPE_BUF bytes a write, which a pipe takes whole
// or not at all, and keeps the rest when it takes no more.
void Lines::flush() {
  std::size_t done = 0;
  if (logFile >= 0) {
    while (done < size_) {
      const ssize_t n = ::write(logFile, held_ + done, size_ - done);
      if (n < 0 && errno == EINTR) continue;
      // A log that fails (a full disk) loses these lines, not the loop.
      if (n <= 0) {
        done = size_;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  } else {
    while (done < size_) {
      std::size_t piece = std::min<std::size_t>(size_ - done, PIPE_BUF);
      if (piece < size_ - done) {
        const std::string_view part(held_ + done, piece);
        const std::size_t lineEnd = part.rfind('\n');
        if (lineEnd != std::string_view::npos) piece = lineEnd + 1;
      }
      const std::size_t taken = writeStandardError(held_ + done, piece);
      done += taken;
      if (taken < piece) break;
    }
  }
  std::memmove(held_, held_ + done, size_ - done);
  size_ -= done;
}

}  // namespace accesslog
