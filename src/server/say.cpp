#include "say.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

// Where the lines go. A socket (the journal's, under systemd) is written
// with MSG_DONTWAIT. A pipe or a terminal is written through a description
// of its own, opened again without blocking, so that the one the program
// was given, which it may share with others (a shell's terminal), keeps its
// flags. A file is written as it is: a write to it does not wait on anyone.
int errorOut = STDERR_FILENO;
bool errorIsSocket = false;

}  // namespace

void prepareStandardError() {
  struct stat s {};
  if (fstat(STDERR_FILENO, &s) != 0) return;
  if (S_ISSOCK(s.st_mode)) {
    errorIsSocket = true;
  } else if (S_ISFIFO(s.st_mode) || S_ISCHR(s.st_mode)) {
    const int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) errorOut = fd;
  }
}

std::size_t writeStandardError(const char* bytes, std::size_t size) {
  const ssize_t n = errorIsSocket ? send(STDERR_FILENO, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : write(errorOut, bytes, size);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void Said::say(const char* why) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  const long now = t.tv_sec;
  long said = last_.load();
  if (said == now || !last_.compare_exchange_strong(said, now)) return;
  char line[512];
  const int n = std::snprintf(line, sizeof line, "html.fcgi: %s%s%s\n", what_,
                              why != nullptr ? ": " : "", why != nullptr ? why : "");
  if (n <= 0) return;
  const auto size =
      static_cast<std::size_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1);
  writeStandardError(line, size);
}
