#include "notify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A number of the environment's, or 0 for none or a wrong one.
unsigned long long numberIn(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value < '0' || *value > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(value, &end, 10);
  return errno == 0 && *end == '\0' ? n : 0;
}

}  // namespace

Notifier::Notifier() {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (where == nullptr || (*where != '/' && *where != '@')) return;
  const std::size_t length = std::strlen(where);
  if (length >= sizeof address_.sun_path) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, where, length);
  // An abstract name starts with a null byte, and has no null at its end.
  if (*where == '@') address_.sun_path[0] = '\0';
  size_ =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (*where == '@' ? 0 : 1));
  // A manager that reads nothing, whose queue is full, must not hold up the
  // program: a message it cannot take at once is dropped.
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  // The watchdog is this process's when WATCHDOG_PID is unset or names it.
  const unsigned long long pid = numberIn("WATCHDOG_PID");
  if (std::getenv("WATCHDOG_PID") != nullptr && pid != static_cast<unsigned long long>(getpid()))
    return;
  watchdog_ = std::chrono::microseconds(numberIn("WATCHDOG_USEC"));
}

Notifier::~Notifier() {
  if (fd_ >= 0) close(fd_);
}

bool Notifier::send(std::string_view message) const {
  if (fd_ < 0) return false;
  ssize_t n = 0;
  do {
    n = sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address_), size_);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(message.size());
}
