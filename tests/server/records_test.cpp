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

// Room for all the reader replies over a test's stream, as a loop gives it
// room for a turn's.
struct Replies {
  std::string room = std::string(std::size_t{1} << 20, '\0');
  Out out{room.data(), room.data() + room.size()};

  std::string text() const {
    return room.substr(0, static_cast<std::size_t>(out.at - room.data()));
  }
};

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
  Replies replies;
  std::string_view bytes = sent;
  ASSERT_EQ(reader.read(bytes, replies.out), Next::Answer);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(replies.text(), "");
  const Request& request = reader.request();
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
  Replies out;
  std::string_view bytes = s.sent;
  std::size_t answered = 0;
  bool ended = false;
  while (!bytes.empty() && !ended) {
    const Next next = reader.read(bytes, out.out);
    if (next == Next::Answer) {
      ++answered;
      ended = !reader.request().keep;
      reader.answered();
    }
    // A request that ends without a page and keeps no connection is its last.
    ended = ended || next == Next::Close || (next == Next::Ended && !reader.request().keep);
  }
  EXPECT_EQ(answered, s.answered);
  EXPECT_EQ(ended, s.ends);
  const std::string replies = out.text();
  std::size_t refused = 0;
  for (std::size_t at = 0; at + 16 <= replies.size();
       at += 8 + (replies[at + 4] << 8 | replies[at + 5])) {
    if (replies[at + 1] == fcgi::EndRequest && replies[at + 12] == records::overloaded) ++refused;
  }
  EXPECT_EQ(refused, s.refused);
  EXPECT_TRUE(ended || reader.phase() != Phase::Reading);
}

INSTANTIATE_TEST_SUITE_P(Records, Streams, testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// The FCGI_END_REQUEST of request 4 refused as overloaded, as the reader writes it.
const std::string kOverloaded4("\x01\x03\x00\x04\x00\x08\x00\x00\x00\x00\x00\x01\x02\x00\x00\x00",
                               16);

// Requests the budget cannot hold, in the orders their records may come:
// each is refused with FCGI_OVERLOADED, lets go of all it held, is passed
// over until both its streams have ended, or ends at once when they have,
// and the next request is read as before. Everything is given back.
struct Refusal {
  const char* name;
  std::string sent;  // a kept request 4, refused; then kept request 1
};

// Parameters the budget of 100,000 bytes grants, and parameters it does not.
const std::string kTooLong = fcgi::record(fcgi::Params, 4, std::string(60'000, 'p')) +
                             fcgi::record(fcgi::Params, 4, std::string(60'000, 'p'));
// Parameters it holds whose environment it cannot, a pointer for each of
// many empty pairs.
const std::string kTooMany = fcgi::stream(fcgi::Params, 4, std::string(40'000, '\0'));

const Refusal kRefusals[] = {
    {"ParametersAsTheyCome", fcgi::begin(4, true) + kTooLong + fcgi::record(fcgi::Params, 4, "") +
                                 fcgi::stream(fcgi::Stdin, 4, "")},
    {"ParametersAfterStandardInput", fcgi::begin(4, true) + fcgi::stream(fcgi::Stdin, 4, "") +
                                         kTooLong + fcgi::record(fcgi::Params, 4, "")},
    {"EnvironmentAsItComes", fcgi::begin(4, true) + kTooMany + fcgi::stream(fcgi::Stdin, 4, "")},
    {"EnvironmentAfterStandardInput",
     fcgi::begin(4, true) + fcgi::stream(fcgi::Stdin, 4, "") + kTooMany},
    {"AbortedOnceRefused",
     fcgi::begin(4, true) + kTooLong + fcgi::record(fcgi::AbortRequest, 4, "")},
};

void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, EndOnceTheirStreamsHave) {
  Budget budget(100'000);
  {
    Share share(budget, 0);
    records::Reader reader(share);
    Replies replies;
    const std::string sent = GetParam().sent + kKeptQuit;
    std::string_view bytes = sent;
    Next next = Next::More;
    while ((next = reader.read(bytes, replies.out)) == Next::More && !bytes.empty()) {
      EXPECT_LE(budget.held(), budget.limit());
    }
    // The refused request ends with its last record, nothing more read.
    ASSERT_EQ(next, Next::Ended);
    EXPECT_EQ(reader.request().id, 4);
    EXPECT_TRUE(reader.request().keep);
    EXPECT_EQ(reader.phase(), Phase::Between);
    EXPECT_EQ(bytes, kKeptQuit);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(replies.text(), kOverloaded4);
    EXPECT_EQ(reader.read(bytes, replies.out), Next::Answer);
    EXPECT_EQ(reader.request().id, 1);
    reader.answered();
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_LE(budget.peak(), budget.limit());
}

INSTANTIATE_TEST_SUITE_P(Refuse, Refusals, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// What a reader holds follows the bytes that came, never a length a record
// announces, and never passes the budget: a record's header holds nothing,
// content that goes nowhere holds nothing, whatever its size, and
// parameters and a management record hold about what came of them. Each
// row's bytes are sent in reads of readSize, under a budget of limit.
struct Holding {
  const char* name;
  std::string sent;
  std::size_t readSize;
  std::size_t limit;
  std::size_t atMost;  // held after the last read
  Next next;           // what the last read says
  bool refused = false;
};

// One pair of 1,040,000 bytes in records of 60,000: grown by doubling, the
// parameters' room would pass 1 MiB, and with it a budget of 1,100 KiB.
std::string paramsInRecordsOf(std::size_t size, const std::string& pairs) {
  std::string s = fcgi::begin(1, true);
  for (std::size_t at = 0; at < pairs.size(); at += size)
    s += fcgi::record(fcgi::Params, 1, pairs.substr(at, size));
  return s;
}
const std::string kLongPair = fcgi::pairs({{"HTTP_X", std::string(1'040'000, 'x')}});

const Holding kHoldings[] = {
    {"AHeaderAlone", fcgi::record(fcgi::Stdin, 1, std::string(65535, 's')).substr(0, 8), 8,
     std::size_t{1} << 30, 0, Next::More},
    {"StandardInputInPieces",
     fcgi::begin(1, true) + fcgi::record(fcgi::Stdin, 1, std::string(65535, 's')), 1000,
     std::size_t{1} << 30, 0, Next::More},
    {"RecordOfAnotherRequestInPieces", fcgi::record(fcgi::Stdin, 9, std::string(65535, 's')), 1000,
     std::size_t{1} << 30, 0, Next::More},
    {"ManagementRecordBegun",
     fcgi::record(fcgi::GetValues, 0, std::string(65535, 'v')).substr(0, 8 + 1000), 1008,
     std::size_t{1} << 30, 2048, Next::More},
    {"ManagementRecordBeyondTheBudget",
     fcgi::record(fcgi::GetValues, 0, std::string(20'000, 'v')).substr(0, 8 + 12'000), 1000, 10'000,
     10'000, Next::Close},
    {"ParametersBegun", paramsInRecordsOf(65535, kLongPair).substr(0, 16 + 8 + 3000), 1000,
     std::size_t{1} << 30, 8192, Next::More},
    {"ALongPairInRecordsOf60000", paramsInRecordsOf(60'000, kLongPair), 65536, 1100 * 1024,
     1100 * 1024, Next::More},
};

void PrintTo(const Holding& h, std::ostream* os) {
  *os << h.name;
}

class Holdings : public testing::TestWithParam<Holding> {};

TEST_P(Holdings, FollowTheBytesThatCame) {
  const Holding& h = GetParam();
  Budget budget(h.limit);
  Share share(budget, 0);
  records::Reader reader(share);
  Replies replies;
  Next next = Next::More;
  for (std::size_t at = 0; at < h.sent.size() && next != Next::Close; at += h.readSize) {
    std::string_view bytes = std::string_view(h.sent).substr(at, h.readSize);
    next = reader.read(bytes, replies.out);
    EXPECT_LE(budget.held(), budget.limit());
  }
  EXPECT_EQ(next, h.next);
  EXPECT_LE(budget.held(), h.atMost);
  EXPECT_LE(budget.peak(), budget.limit());
  if (next == Next::Close) {
    EXPECT_EQ(reader.closedFor(), Tally::OverBudget);
  }
  // What fits the budget, counted as it is allocated, is not refused.
  EXPECT_EQ(replies.text().empty(), !h.refused);
}

INSTANTIATE_TEST_SUITE_P(Records, Holdings, testing::ValuesIn(kHoldings),
                         [](const auto& info) { return std::string(info.param.name); });

// What a peer is held to: each row breaks one rule of the records, and the
// reader ends the connection having answered nothing of the request, or
// answers exactly what is due (the records it answers itself, an unknown
// role's FCGI_END_REQUEST) and no more.
struct Malformed {
  const char* name;
  std::string sent;
  std::string replies;                      // all the reader appends
  Next next = Next::Close;                  // after the last of sent
  Tally::Rule rule = Tally::ProtocolError;  // of a close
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
              records::maxStray + 1),
     Next::Close, Tally::StrayRecords},
    {"RequestsOnABusyConnectionBeyondTheStrayLimit",
     fcgi::begin(1, true) + repeated(fcgi::begin(2, false), records::maxStray + 1),
     repeated(endRequest(2, kCantMpxConn), records::maxStray + 1), Next::Close,
     Tally::StrayRecords},
    {"UnknownRolesBeyondTheStrayLimit", repeated(fcgi::begin(1, true, 9), records::maxStray + 1),
     repeated(endRequest(1, kUnknownRole), records::maxStray + 1), Next::Close,
     Tally::StrayRecords},
    // Refused, with no connection kept: the request has ended, and nothing
    // after it is read.
    {"UnknownRole", fcgi::begin(1, false, 9) + restOfRequest1(kQuitPairs),
     endRequest(1, kUnknownRole), Next::Ended},
    // The role is two bytes: 257 is no responder.
    {"UnknownRoleInTheHighByte",
     fcgi::record(fcgi::BeginRequest, 1, std::string{1, fcgi::responder, 0, 0, 0, 0, 0, 0}) +
         restOfRequest1(kQuitPairs),
     endRequest(1, kUnknownRole), Next::Ended},
    // Each name once, however often it is asked, so that the answer fits one
    // record; and the connection reads on.
    {"GetValuesAskingANameOverAndOver",
     fcgi::record(fcgi::GetValues, 0, fcgi::pairs(fcgi::Variables(3800, {"FCGI_MPXS_CONNS", ""}))),
     unpadded(kGetValuesResult, 0, fcgi::pairs({{"FCGI_MPXS_CONNS", "0"}})), Next::More},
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
  Replies out;
  std::string_view bytes = m.sent;
  std::size_t answered = 0;
  Next next = Next::More;
  do {
    next = reader.read(bytes, out.out);
    if (next == Next::Answer) {
      ++answered;
      reader.answered();
    }
  } while (next != Next::Close && !(next == Next::Ended && !reader.request().keep) &&
           !bytes.empty());
  EXPECT_EQ(answered, 0u);
  EXPECT_EQ(next, m.next);
  if (next == Next::Close) {
    EXPECT_EQ(reader.closedFor(), m.rule);
  }
  EXPECT_EQ(out.text(), m.replies);
}

INSTANTIATE_TEST_SUITE_P(Records, MalformedRecords, testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
