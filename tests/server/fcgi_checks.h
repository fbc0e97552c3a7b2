// What the FastCGI tests check in a reply, and the html.fcgi they start.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fcgi_client.h"
#include "golden.h"
#include "hostile_peers.h"

namespace fcgi::checks {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using golden::expected;
using golden::kProcessQuery;

// Where two texts first differ, for responses too long to print whole.
inline std::string firstDifference(const std::string& got, const std::string& expected) {
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at])
    ++at;
  return std::to_string(got.size()) + " bytes instead of " + std::to_string(expected.size()) +
         ", first difference at " + std::to_string(at) + ": '" + got.substr(at, 40) +
         "' instead of '" + expected.substr(at, 40) + "'";
}

inline void expectExact(const fcgi::Reply& reply, const std::string& expected) {
  for (const std::string& problem : reply.problems)
    ADD_FAILURE() << problem;
  EXPECT_TRUE(reply.ended) << "no FCGI_END_REQUEST";
  EXPECT_TRUE(reply.out == expected) << firstDifference(reply.out, expected);
  EXPECT_EQ(reply.err, "");
  EXPECT_EQ(reply.appStatus, 1);
  EXPECT_EQ(reply.protocolStatus, 0) << "not FCGI_REQUEST_COMPLETE";
}

inline std::unique_ptr<fcgi::Server> startServer(std::vector<std::string> environment = {
                                                     kProcessQuery, "HTML_FCGI_THREADS=4"}) {
  return std::make_unique<fcgi::Server>(HTML_FCGI_PATH, std::move(environment));
}

// A folder of the test's own, removed with what is left in it.
struct Folder {
  Folder() {
    char name[] = "/tmp/html-fcgi-listen.XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~Folder() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string path;
};

// A port that nothing listens on at the moment, of the loopback address of family.
inline int freePort(int family) {
  const int fd = socket(family, SOCK_STREAM, 0);
  sockaddr_storage address{};
  socklen_t size;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    size = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *in;
  }
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  close(fd);
  return port;
}

// Writes a script at path that runs html.fcgi through prefix, a command that
// runs the rest of its line in its own process (prlimit, strace -D), so that
// the script's process becomes html.fcgi.
inline bool writeWrapper(const std::string& path, const std::string& prefix) {
  std::FILE* script = std::fopen(path.c_str(), "w");
  if (script == nullptr) return false;
  // A cross build's html.fcgi runs under its emulator, in the same process.
  std::string program;
  for (const std::string& word : emulator::command(HTML_FCGI_PATH))
    program += " " + word;
  const bool written =
      std::fprintf(script, "#!/bin/sh\nexec %s%s\n", prefix.c_str(), program.c_str()) > 0;
  return std::fclose(script) == 0 && written && chmod(path.c_str(), 0700) == 0;
}

// The status answer's plain text fields, asked for on a connection of its
// own at path, which HTML_FCGI_STATUS_PATH names.
inline std::map<std::string, std::string> statusFields(const std::string& socket,
                                                       const std::string& path) {
  fcgi::Variables variables = fcgi::requestVariables(std::nullopt);
  variables.emplace_back("REQUEST_URI", path);
  const int fd = fcgi::connectTo(socket);
  fcgi::Reply reply;
  if (fd >= 0 && fcgi::sendAll(fd, fcgi::requestWith(1, variables))) reply = fcgi::readReply(fd, 1);
  if (fd >= 0) close(fd);
  std::map<std::string, std::string> fields;
  std::istringstream text(reply.out.substr(std::min(reply.out.size(), reply.out.find("\n\n") + 2)));
  for (std::string line; std::getline(text, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

// The open-file limit that leaves process pid exactly room descriptors
// more, whatever it inherited: the descriptor numbers below the limit that
// it has free. With no room, the next connection finds none.
inline rlim_t limitLeaving(pid_t pid, long room) {
  std::vector<long> open;
  if (DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = readdir(folder)) {
      if (entry->d_name[0] != '.') open.push_back(std::atol(entry->d_name));
    }
    closedir(folder);
  }
  std::sort(open.begin(), open.end());
  // The number of its room-th free descriptor, counting from 0.
  long limit = 0;
  for (std::size_t at = 0;; ++limit) {
    while (at < open.size() && open[at] < limit)
      ++at;
    if (at < open.size() && open[at] == limit) continue;
    if (room-- == 0) break;
  }
  return static_cast<rlim_t>(limit);
}

// The thread of process pid that the program named name ("loop 0"), or -1.
inline pid_t threadNamed(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  pid_t found = -1;
  if (DIR* folder = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(folder)) {
      std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
      std::string line;
      if (entry->d_name[0] != '.' && std::getline(comm, line) && line == name)
        found = std::atoi(entry->d_name);
    }
    closedir(folder);
  }
  return found;
}

// One thread of html.fcgi stopped where it is while the others run, as a
// loop that hangs would be: ptrace stops that thread alone, until the end of
// this object's scope.
class Stalled {
 public:
  Stalled(pid_t pid, const std::string& thread) : tid_(threadNamed(pid, thread)) {
    int status = 0;
    stopped_ = tid_ > 0 && ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) == 0 &&
               ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 &&
               waitpid(tid_, &status, __WALL) == tid_;
  }
  Stalled(const Stalled&) = delete;
  Stalled& operator=(const Stalled&) = delete;
  ~Stalled() {
    if (stopped_) ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  }
  bool stopped() const { return stopped_; }

 private:
  pid_t tid_;
  bool stopped_ = false;
};

// A query whose response is far larger than a socket's buffers, so that its
// writing blocks until the client reads or fails once the client is gone.
const std::string kBigValue(512 * 1024, 'x');
const std::string kBigQuery = "command=AddItem&Title=" + kBigValue;

// What a flood table judges on either protocol: the kept connection asking
// beside 8 flooding peers gets every answer right, its median near its median
// alone; the flooders' answers are right, and their connections end as the
// case says.
inline void expectFloodJudged(const std::string& name, int loops, const hostile::Asked& alone,
                              const hostile::Asked& asked, const hostile::Flooded& flooded,
                              bool endsInClose) {
  const double before = hostile::percentile(alone.latencies, 0.5);
  const double beside = hostile::percentile(asked.latencies, 0.5);
  std::cout << name << " on " << loops << " loops: " << flooded.sent << " bytes sent by 8 peers, "
            << flooded.answers << " answers to them, their connections ended " << flooded.ended
            << " times; beside them " << asked.latencies.size() << " requests, p50 " << beside
            << " ms (" << before << " ms alone), p99 " << hostile::percentile(asked.latencies, 0.99)
            << " ms\n";
  EXPECT_EQ(alone.wrong, 0);
  EXPECT_EQ(asked.wrong, 0);
  EXPECT_GT(asked.latencies.size(), 10u);
  EXPECT_EQ(flooded.wrong, 0);
  if (endsInClose) {
    EXPECT_GE(flooded.ended, 8);
  } else {
    EXPECT_EQ(flooded.ended, 0);
  }
#ifndef HTML_CGI_SANITIZED
  // Judged in the plain build: the sanitizers' several times slower loops,
  // on two cores beside 8 flooding peers, wait on the scheduler (1.3 ms seen)
  // whatever the turns.
  EXPECT_LE(beside, 4 * before + 1.0) << "the kept connection waits behind the flood";
#endif
}

}  // namespace fcgi::checks
