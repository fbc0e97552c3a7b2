// The environment html.fcgi's record layer makes of a request's parameters:
// each pair as the NAME=value string a CGI program would find, and the query
// the pages read from it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fcgi_client.h"
#include "records.h"

namespace {

struct Parameters {
  const char* name;
  fcgi::Variables pairs;
  std::size_t recordSize;  // the pairs in PARAMS records of at most this many bytes
  std::vector<std::string> environment;
  std::string_view query;
};

const std::string kLong(300, 'v');

const Parameters kParameters[] = {
    {"AsAServerSendsThem",
     {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "command=Quit"}, {"HTTP_HOST", "h"}},
     65535,
     {"REQUEST_METHOD=GET", "QUERY_STRING=command=Quit", "HTTP_HOST=h"},
     "command=Quit"},
    {"LengthsOfFourBytes",
     {{"HTTP_" + std::string(200, 'N'), kLong}, {"QUERY_STRING", kLong}, {"A", "b"}},
     65535,
     {"HTTP_" + std::string(200, 'N') + "=" + kLong, "QUERY_STRING=" + kLong, "A=b"},
     kLong},
    {"EmptyNamesAndValues",
     {{"", ""}, {"", "x"}, {"QUERY_STRING", ""}, {"E", ""}},
     65535,
     {"=", "=x", "QUERY_STRING=", "E="},
     ""},
    {"InRecordsOfOneByte",
     {{"SERVER_NAME", "s"}, {"QUERY_STRING", "command=Add Item"}},
     1,
     {"SERVER_NAME=s", "QUERY_STRING=command=Add Item"},
     "command=Add Item"},
    {"NoQuery", {{"REQUEST_METHOD", "GET"}}, 65535, {"REQUEST_METHOD=GET"}, ""},
    {"TheFirstQueryCounts",
     {{"QUERY_STRING", "first"}, {"QUERY_STRING", "second"}},
     65535,
     {"QUERY_STRING=first", "QUERY_STRING=second"},
     "first"},
    // The environment's strings end at a null, and the query with them.
    {"ANullEndsTheValue",
     {{"QUERY_STRING", std::string("a\0b", 3)}, {"B", "c"}},
     65535,
     {"QUERY_STRING=a", "B=c"},
     "a"},
    // A name with '=' in it reads as a page reading the environment reads it.
    {"ANameWithAnEqualsSign", {{"QUERY_STRING=a", "b"}}, 65535, {"QUERY_STRING=a=b"}, "a=b"},
};

void PrintTo(const Parameters& p, std::ostream* os) {
  *os << p.name;
}

class Environment : public testing::TestWithParam<Parameters> {};

TEST_P(Environment, HoldsEachPairAsNameEqualsValue) {
  const Parameters& p = GetParam();
  const std::string pairs = fcgi::pairs(p.pairs);
  std::string sent = fcgi::begin(1, true);
  for (std::size_t at = 0; at < pairs.size(); at += p.recordSize)
    sent += fcgi::record(fcgi::Params, 1, pairs.substr(at, p.recordSize));
  sent += fcgi::record(fcgi::Params, 1, "") + fcgi::record(fcgi::Stdin, 1, "");

  records::Reader reader;
  std::string replies;
  std::string_view bytes = sent;
  ASSERT_EQ(reader.read(bytes, replies), records::Next::Answer);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(replies.empty());
  const records::Request& request = reader.request();
  std::vector<std::string> environment;
  for (char** variable = request.environment; *variable != nullptr; ++variable)
    environment.emplace_back(*variable);
  EXPECT_EQ(environment, p.environment);
  EXPECT_EQ(request.query, p.query);
  EXPECT_TRUE(request.keep);
  reader.answered();
}

INSTANTIATE_TEST_SUITE_P(Records, Environment, testing::ValuesIn(kParameters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
