// What the FastCGI tests check in a reply, and the html.fcgi they start.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fcgi_client.h"
#include "golden.h"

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

// Writes a script at path that runs html.fcgi through prefix, a command that
// runs the rest of its line in its own process (prlimit, strace -D), so that
// the script's process becomes html.fcgi.
inline bool writeWrapper(const std::string& path, const std::string& prefix) {
  std::FILE* script = std::fopen(path.c_str(), "w");
  if (script == nullptr) return false;
  const bool written =
      std::fprintf(script, "#!/bin/sh\nexec %s %s\n", prefix.c_str(), HTML_FCGI_PATH) > 0;
  return std::fclose(script) == 0 && written && chmod(path.c_str(), 0700) == 0;
}

// A query whose response is far larger than a socket's buffers, so that its
// writing blocks until the client reads or fails once the client is gone.
const std::string kBigValue(512 * 1024, 'x');
const std::string kBigQuery = "command=AddItem&Title=" + kBigValue;

}  // namespace fcgi::checks
