#include "budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "listen.h"

namespace {

constexpr char memoryVariable[] = "HTML_FCGI_MEMORY";
constexpr std::size_t mebibyte = std::size_t{1} << 20;
constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// How much of the memory it may use html.fcgi lets its connections hold: the
// rest is for what each connection costs beside its buffers, the kernel's
// socket buffers (charged to the same cgroup) and the allocator's slack.
constexpr std::size_t shareOfMemory = 4;

// A number of bytes in a cgroup's file, or unlimited for "max" or none. Read
// with the C library's files: the C++ library's streams would more than
// double the size of the program.
std::size_t limitIn(const std::string& file) {
  std::FILE* in = std::fopen(file.c_str(), "re");
  if (in == nullptr) return unlimited;
  char text[32] = "";
  const bool read = std::fgets(text, sizeof text, in) != nullptr;
  std::fclose(in);
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(text, &end, 10);
  if (!read || end == text || (*end != '\n' && *end != '\0')) return unlimited;
  return static_cast<std::size_t>(std::min<unsigned long long>(bytes, unlimited));
}

// The least limit of the cgroup at path and of the ones above it, in the
// hierarchy mounted at root, each in its file.
std::size_t limitAbove(const std::string& root, std::string path, const char* file) {
  std::size_t least = unlimited;
  for (;;) {
    least = std::min(least, limitIn(root + path + "/" + file));
    if (path.empty() || path == "/") return least;
    path.erase(path.rfind('/'));
  }
}

// The memory limit of the process's cgroup: cgroup v2's memory.max, or v1's
// memory.limit_in_bytes, whichever the process is under.
std::size_t cgroupLimit() {
  std::FILE* cgroups = std::fopen("/proc/self/cgroup", "re");
  if (cgroups == nullptr) return unlimited;
  std::size_t least = unlimited;
  char text[4096];
  while (std::fgets(text, sizeof text, cgroups) != nullptr) {
    std::string line(text);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      least = std::min(least, limitAbove("/sys/fs/cgroup", path, "memory.max"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      least = std::min(least, limitAbove("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes"));
    }
  }
  std::fclose(cgroups);
  return least;
}

std::size_t defaultBudget() {
  std::size_t least = cgroupLimit();
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    least = std::min<std::size_t>(least, space.rlim_cur);
  }
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    least = std::min(least, static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize));
  }
  return least == unlimited ? 1024 * mebibyte : least / shareOfMemory;
}

[[noreturn]] void wrongBudget(const char* value) {
  fail(configError, std::string(memoryVariable) +
                        " must be a number of bytes of at least 1M, with K, M or G after it "
                        "for KiB, MiB or GiB, not '" +
                        value + "'");
}

}  // namespace

std::size_t Budget::configured() {
  const char* value = std::getenv(memoryVariable);
  if (value == nullptr || *value == '\0') return defaultBudget();
  std::size_t bytes = 0;
  const char* c = value;
  for (; *c >= '0' && *c <= '9'; ++c) {
    if (bytes > unlimited / 10 - 9) wrongBudget(value);
    bytes = bytes * 10 + static_cast<std::size_t>(*c - '0');
  }
  std::size_t unit = 1;
  if (c != value && *c != '\0' && c[1] == '\0') {
    const std::string units = "KMG";
    const std::size_t power = units.find(*c);
    if (power == std::string::npos) wrongBudget(value);
    unit = std::size_t{1} << (10 * (power + 1));
    ++c;
  }
  if (c == value || *c != '\0' || bytes > unlimited / unit || bytes * unit < mebibyte) {
    wrongBudget(value);
  }
  return bytes * unit;
}
