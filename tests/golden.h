// What the end-to-end and FastCGI tests share: the expected responses of
// tests/expected/, and the query an html.fcgi under test is started with.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace golden {

// The process environment of an html.fcgi under test holds a QUERY_STRING of
// its own, which no response may show.
inline const std::string kProcessQuery =
    "QUERY_STRING=command=AddStudent&studentName=process&studentCity=elsewhere";

// The expected response in tests/expected/NAME, byte for byte.
inline std::string expected(const std::string& name) {
  std::ifstream file(std::string(EXPECTED_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file) << "no expected response " << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace golden
