// The environment html.fcgi's record layer makes of a request's parameters:
// each pair as the NAME=value string a CGI program would find, and the query
// the pages read from it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "budget.h"
#include "fcgi_client.h"
#include "records.h"

namespace {

using namespace std::string_view_literals;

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

  Budget budget(std::size_t{1} << 30);
  Share share(budget);
  records::Reader reader(share);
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

// What a connection's records come to, read as a loop reads them: requests
// answered, requests refused as overloaded, and whether the connection ends.
struct Stream {
  const char* name;
  std::string sent;
  bool overloaded;  // new requests are refused
  std::size_t answered;
  std::size_t refused;
  bool ends;
};

std::string repeated(const std::string& piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i)
    s += piece;
  return s;
}

const std::string kGetValues =
    fcgi::record(fcgi::GetValues, 0, fcgi::pairs({{"FCGI_MAX_CONNS", ""}}));
const std::string kKeptQuit = fcgi::request(1, "command=Quit", true);
const std::string kBeginAbort = fcgi::begin(2, true) + fcgi::record(fcgi::AbortRequest, 2, "");

// Parameters of count empty pairs: their environment takes a pointer each.
std::string emptyPairs(std::size_t count) {
  return fcgi::begin(1, false) +
         fcgi::stream(fcgi::Params, 1, repeated(std::string(2, '\0'), count)) +
         fcgi::stream(fcgi::Stdin, 1, "");
}

const Stream kStreams[] = {
    {"StrayRecordsUpToTheLimit", repeated(kGetValues, records::maxStray), false, 0, 0, false},
    {"OneStrayRecordTooMany", repeated(kGetValues, records::maxStray + 1), false, 0, 0, true},
    {"AnAnsweredRequestStartsTheCountAgain",
     repeated(kGetValues, records::maxStray) + kKeptQuit + repeated(kGetValues, records::maxStray),
     false, 1, 0, false},
    {"RecordsOfAnotherRequest", repeated(fcgi::record(fcgi::Stdin, 9, ""), records::maxStray + 1),
     false, 0, 0, true},
    {"AbortedRequestsCount", repeated(kBeginAbort, records::maxStray + 1), false, 0, 0, true},
    {"RefusedWhenOverloaded", kKeptQuit + kKeptQuit, true, 0, 2, false},
    // The rest of a refused request is no stray: its parameters may be many.
    {"TheRestOfARefusedRequestIsPassedOver",
     fcgi::begin(3, true) + repeated(fcgi::record(fcgi::Params, 3, "x"), 2 * records::maxStray),
     true, 0, 1, false},
    {"ARefusedRequestThatKeepsNoConnection", fcgi::request(1, "command=Quit"), true, 0, 1, true},
    {"AnEnvironmentWithinTheLimit", emptyPairs(100'000), false, 1, 0, true},
    {"AnEnvironmentBeyondTheLimit", emptyPairs(120'000), false, 0, 0, true},
};

void PrintTo(const Stream& s, std::ostream* os) {
  *os << s.name;
}

class Streams : public testing::TestWithParam<Stream> {};

TEST_P(Streams, AreAnsweredRefusedOrEnded) {
  const Stream& s = GetParam();
  // Overloaded, the budget grants nothing: each request is refused as soon
  // as its parameters would take room.
  Budget budget(s.overloaded ? 0 : std::size_t{1} << 30);
  Share share(budget);
  records::Reader reader(share);
  std::string replies;
  std::string_view bytes = s.sent;
  std::size_t answered = 0;
  bool ended = false;
  while (!bytes.empty() && !ended) {
    const records::Next next = reader.read(bytes, replies);
    if (next == records::Next::Answer) {
      ++answered;
      ended = !reader.request().keep;
      reader.answered();
    }
    ended = ended || next == records::Next::Close;
  }
  EXPECT_EQ(answered, s.answered);
  EXPECT_EQ(ended, s.ends);
  std::size_t refused = 0;
  for (std::size_t at = 0; at + 16 <= replies.size();
       at += 8 + (replies[at + 4] << 8 | replies[at + 5])) {
    if (replies[at + 1] == fcgi::EndRequest && replies[at + 12] == records::overloaded) ++refused;
  }
  EXPECT_EQ(refused, s.refused);
  EXPECT_TRUE(ended || reader.phase() != records::Phase::Reading);
}

INSTANTIATE_TEST_SUITE_P(Records, Streams, testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// A request whose parameters grow beyond what the budget grants is refused
// with FCGI_OVERLOADED and lets them go; the rest of it is passed over, its
// end is told, and the next request is read as before. Everything held is
// given back.
TEST(Refuse, ARequestWhoseParametersTheBudgetCannotHold) {
  Budget budget(100'000);
  {
    Share share(budget, 0);
    records::Reader reader(share);
    std::string replies;
    const std::string start =
        fcgi::begin(4, true) + fcgi::record(fcgi::Params, 4, std::string(60'000, 'p'));
    std::string_view bytes = start;
    ASSERT_EQ(reader.read(bytes, replies), records::Next::More);
    EXPECT_GE(reader.held(), 60'000u);
    EXPECT_EQ(budget.held(), reader.held());
    EXPECT_EQ(replies, "");
    const std::string more = fcgi::record(fcgi::Params, 4, std::string(60'000, 'p'));
    bytes = more;
    ASSERT_EQ(reader.read(bytes, replies), records::Next::More);
    EXPECT_EQ(reader.held(), 0u);
    EXPECT_EQ(reader.phase(), records::Phase::PassingOver);
    EXPECT_EQ(replies,
              std::string("\x01\x03\x00\x04\x00\x08\x00\x00\x00\x00\x00\x01\x02\x00\x00\x00", 16));
    const std::string rest =
        fcgi::stream(fcgi::Params, 4, "") + fcgi::stream(fcgi::Stdin, 4, "") + kKeptQuit;
    bytes = rest;
    EXPECT_EQ(reader.read(bytes, replies), records::Next::Ended);
    EXPECT_EQ(reader.phase(), records::Phase::Between);
    EXPECT_EQ(reader.read(bytes, replies), records::Next::Answer);
    EXPECT_EQ(reader.request().id, 1);
    reader.answered();
    EXPECT_EQ(reader.held(), 0u);
  }
  EXPECT_EQ(budget.held(), 0u);
}

// Parameters the budget holds, whose environment it cannot (a pointer for
// each of many empty pairs): the request is refused once they end, and the
// rest of it passed over.
TEST(Refuse, ARequestWhoseEnvironmentTheBudgetCannotHold) {
  Budget budget(100'000);
  {
    Share share(budget, 0);
    records::Reader reader(share);
    std::string replies;
    const std::string start =
        fcgi::begin(4, true) + fcgi::stream(fcgi::Params, 4, std::string(40'000, '\0'));
    std::string_view bytes = start;
    ASSERT_EQ(reader.read(bytes, replies), records::Next::More);
    EXPECT_EQ(reader.held(), 0u);
    EXPECT_EQ(reader.phase(), records::Phase::PassingOver);
    EXPECT_EQ(replies,
              std::string("\x01\x03\x00\x04\x00\x08\x00\x00\x00\x00\x00\x01\x02\x00\x00\x00", 16));
    const std::string rest = fcgi::stream(fcgi::Stdin, 4, "") + kKeptQuit;
    bytes = rest;
    EXPECT_EQ(reader.read(bytes, replies), records::Next::Ended);
    EXPECT_EQ(reader.read(bytes, replies), records::Next::Answer);
    EXPECT_EQ(reader.request().id, 1);
    reader.answered();
  }
  EXPECT_EQ(budget.held(), 0u);
}

// A record in pieces takes room for all of it once its header is in: one the
// budget cannot hold ends the connection, since the rest of it may not be
// read.
TEST(Refuse, ARecordInPiecesTheBudgetCannotHold) {
  Budget budget(10'000);
  Share share(budget, 0);
  records::Reader reader(share);
  std::string replies;
  const std::string record = fcgi::record(fcgi::Stdin, 1, std::string(20'000, 's'));
  std::string_view bytes = std::string_view(record).substr(0, 100);
  EXPECT_EQ(reader.read(bytes, replies), records::Next::Close);
  EXPECT_EQ(budget.held(), 0u);
}

// What a peer is held to: each row breaks one rule of the records, and the
// reader ends the connection having answered nothing of the request, or
// answers exactly what is due (the records it answers itself, an unknown
// role's FCGI_END_REQUEST) and no more.
struct Malformed {
  const char* name;
  std::string sent;
  std::string replies;                        // all the reader appends
  records::Next next = records::Next::Close;  // after the last of sent
};

// The end of request 1 after its FCGI_BEGIN_REQUEST: its parameters and an
// empty standard input, so that what a row breaks is all that keeps it from
// being answered.
std::string restOfRequest1(std::string_view pairs) {
  return fcgi::stream(fcgi::Params, 1, pairs) + fcgi::stream(fcgi::Stdin, 1, "");
}

const std::string kQuitPairs = fcgi::pairs(fcgi::requestVariables("command=Quit"));

// A whole request for pairs, as raw bytes that need not add up.
std::string requestOfPairs(std::string_view pairs) {
  return fcgi::begin(1, false) + restOfRequest1(pairs);
}

std::string withVersion(std::string record, char version) {
  record[0] = version;
  return record;
}

// A record as the reader writes it: no padding.
std::string unpadded(unsigned char type, std::uint16_t id, std::string_view content) {
  std::string r = fcgi::record(type, id, content);
  r[6] = 0;
  r.resize(8 + content.size());
  return r;
}

std::string endRequest(std::uint16_t id, char protocolStatus) {
  return unpadded(fcgi::EndRequest, id, std::string{0, 0, 0, 1, protocolStatus, 0, 0, 0});
}

constexpr unsigned char kGetValuesResult = 10;
constexpr unsigned char kUnknownType = 11;
constexpr char kCantMpxConn = 1;
constexpr char kUnknownRole = 3;

// content in PARAMS records of request 1, not ended.
std::string paramsRecords(const std::string& content) {
  std::string s;
  for (std::size_t at = 0; at < content.size(); at += 65535)
    s += fcgi::record(fcgi::Params, 1, content.substr(at, 65535));
  return s;
}

// The fewest empty pairs whose environment, a pointer for each and one for
// its end, takes the pairs past the limit: 2 bytes and a pointer each.
constexpr std::size_t kPairsBeyondTheLimit =
    (records::maxParams - sizeof(char*)) / (2 + sizeof(char*)) + 1;

const Malformed kMalformed[] = {
    {"VersionZero", withVersion(fcgi::request(1, "command=Quit"), 0), ""},
    {"VersionTwo", withVersion(fcgi::request(1, "command=Quit"), 2), ""},
    {"VersionTwoInsideARequest",
     fcgi::begin(1, false) + withVersion(fcgi::record(fcgi::Params, 1, kQuitPairs), 2) +
         restOfRequest1(""),
     ""},
    {"ManagementRecordOfVersionTwo",
     withVersion(fcgi::record(fcgi::GetValues, 0, fcgi::pairs({{"FCGI_MPXS_CONNS", ""}})), 2), ""},
    {"ShortBeginRequest",
     fcgi::record(fcgi::BeginRequest, 1, std::string{0, fcgi::responder, 0}) +
         restOfRequest1(kQuitPairs),
     ""},
    {"LongBeginRequest",
     fcgi::record(fcgi::BeginRequest, 1, std::string{0, fcgi::responder, 0, 0, 0, 0, 0, 0, 0}) +
         restOfRequest1(kQuitPairs),
     ""},
    {"SecondBeginRequestOfTheRequestBeingRead",
     fcgi::begin(1, false) + fcgi::request(1, "command=Quit"), ""},
    // As they arrive, before they end: a peer may send them without end.
    {"ParamsBeyondTheLimit",
     fcgi::begin(1, false) + paramsRecords(std::string(records::maxParams + 1, 'p')), ""},
    {"NameLongerThanWhatIsLeft", requestOfPairs("\x05\0ABC"sv), ""},
    {"NameOfTwoGibibytes", requestOfPairs("\xff\xff\xff\xff\x01QV"), ""},
    {"ValueLongerThanWhatIsLeft", requestOfPairs("\x01\x05QAB"), ""},
    {"ValueOfTwoGibibytes", requestOfPairs("\x01\xff\xff\xff\xffQ"), ""},
    {"NameLengthCutShort", requestOfPairs("\x80\0\x01"sv), ""},
    {"ValueLengthCutShort", requestOfPairs("\x01\x80\0"sv), ""},
    {"ValueLengthMissing", requestOfPairs("\x01"), ""},
    {"EnvironmentBeyondTheLimit", requestOfPairs(std::string(2 * kPairsBeyondTheLimit, '\0')), ""},
    {"UnknownManagementRecordsBeyondTheStrayLimit",
     repeated(fcgi::record(42, 0, ""), records::maxStray + 1),
     repeated(unpadded(kUnknownType, 0, std::string{42, 0, 0, 0, 0, 0, 0, 0}),
              records::maxStray + 1)},
    {"RequestsOnABusyConnectionBeyondTheStrayLimit",
     fcgi::begin(1, true) + repeated(fcgi::begin(2, false), records::maxStray + 1),
     repeated(endRequest(2, kCantMpxConn), records::maxStray + 1)},
    {"UnknownRolesBeyondTheStrayLimit", repeated(fcgi::begin(1, true, 9), records::maxStray + 1),
     repeated(endRequest(1, kUnknownRole), records::maxStray + 1)},
    {"UnknownRole", fcgi::begin(1, false, 9) + restOfRequest1(kQuitPairs),
     endRequest(1, kUnknownRole)},
    // The role is two bytes: 257 is no responder.
    {"UnknownRoleInTheHighByte",
     fcgi::record(fcgi::BeginRequest, 1, std::string{1, fcgi::responder, 0, 0, 0, 0, 0, 0}) +
         restOfRequest1(kQuitPairs),
     endRequest(1, kUnknownRole)},
    // Each name once, however often it is asked, so that the answer fits one
    // record; and the connection reads on.
    {"GetValuesAskingANameOverAndOver",
     fcgi::record(fcgi::GetValues, 0, fcgi::pairs(fcgi::Variables(3800, {"FCGI_MPXS_CONNS", ""}))),
     unpadded(kGetValuesResult, 0, fcgi::pairs({{"FCGI_MPXS_CONNS", "0"}})), records::Next::More},
};

void PrintTo(const Malformed& m, std::ostream* os) {
  *os << m.name;
}

class MalformedRecords : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedRecords, AnswerOnlyWhatIsDue) {
  const Malformed& m = GetParam();
  Budget budget(std::size_t{1} << 30);
  Share share(budget);
  records::Reader reader(share);
  std::string replies;
  std::string_view bytes = m.sent;
  std::size_t answered = 0;
  records::Next next = records::Next::More;
  do {
    next = reader.read(bytes, replies);
    if (next == records::Next::Answer) {
      ++answered;
      reader.answered();
    }
  } while (next != records::Next::Close && !bytes.empty());
  EXPECT_EQ(answered, 0u);
  EXPECT_EQ(next, m.next);
  EXPECT_EQ(replies, m.replies);
}

INSTANTIATE_TEST_SUITE_P(Records, MalformedRecords, testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
