// html.fcgi's HTTP codec alone: what each request head is answered with
// (the page, a redirect, an error of RFC 9112's), whether its connection
// goes on, what it holds as the bytes come, and the answers' bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "budget.h"
#include "frame.h"
#include "golden.h"
#include "http.h"
#include "output.h"

namespace {

using namespace std::string_literals;

constexpr char kDate[] = "Sun, 06 Nov 1994 08:49:37 GMT";

// A codec under an exact budget, and the answers it writes.
class Exchange {
 public:
  explicit Exchange(bool status = false, std::size_t budget = std::size_t{64} << 20)
      : budget_(budget), share_(budget_, 0), reader_(share_, http::Peer{status, {}}, context_) {}

  http::Reader& reader() { return reader_; }
  Budget& budget() { return budget_; }

  // Reads bytes in pieces of size, as reads would bring them; what the last
  // read said, with bytes left holding what it did not take.
  Next read(std::string_view& bytes, std::size_t size = 1 << 20) {
    Next next = Next::More;
    while (!bytes.empty() && next == Next::More) {
      std::string_view piece = bytes.substr(0, size);
      const std::size_t before = piece.size();
      Out out{nullptr, nullptr};
      next = reader_.read(piece, out);
      bytes.remove_prefix(before - piece.size());
    }
    return next;
  }

  // The answer to the request read, as the connection writes it, and the
  // request answered.
  std::string answer() {
    const Request& request = reader_.request();
    std::string room(1 << 24, '\0');
    Out out{room.data(), room.data() + room.size()};
    char* start = out.at;
    if (request.route == Route::Own) {
      reader_.own(out, false);
    } else {
      reader_.begin(out, false);
      if (request.route == Route::Page) {
        Response response(gather, this);
        out_ = &out;
        respond(request.query, request.environment, response);
      } else {
        const std::string cgi = "Content-Type: text/plain\nCache-Control: no-store\n\npong\n";
        const iovec piece{const_cast<char*>(cgi.data()), cgi.size()};
        reader_.body(out, &piece, 1);
      }
      start = reader_.end(out, start);
    }
    const std::string written(start, static_cast<std::size_t>(out.at - start));
    reader_.answered();
    return written;
  }

 private:
  static void gather(void* to, iovec* pieces, int count) {
    auto& exchange = *static_cast<Exchange*>(to);
    exchange.reader_.body(*exchange.out_, pieces, count);
  }

  static http::Context dated() {
    http::Context context;
    std::memcpy(context.date, kDate, sizeof kDate);
    return context;
  }

  http::Context context_ = dated();
  Budget budget_;
  Share share_;
  http::Reader reader_;
  Out* out_ = nullptr;
};

const std::string kHost = "Host: h\r\n";

std::string get(const std::string& target, const std::string& fields = kHost,
                const std::string& version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\n" + fields + "\r\n";
}

// What one head is answered with: the status of an answer of the codec's
// own (0 for the page), whether the connection goes on, and whether what
// follows it is dropped.
struct Head {
  const char* name;
  std::string sent;
  int status;  // 0: the page
  bool keep;
  bool fatal = false;
  bool dropsAfter = false;  // what follows it is dropped, though it is not fatal
};

const std::string kLong(http::maxLine - 60, 'q');

const Head kHeads[] = {
    // The page, its redirect, and what is not there.
    {"Page", get("/cgi-bin/html.cgi?command=Quit"), 0, true},
    {"PageWithoutQuery", get("/cgi-bin/html.cgi"), 0, true},
    {"PageAbsoluteForm", get("http://h:8080/cgi-bin/html.cgi?command=Quit"), 0, true},
    {"PageAbsoluteFormOfHttps", get("HTTPS://h/cgi-bin/html.cgi"), 0, true},
    {"PageHead", "HEAD /cgi-bin/html.cgi HTTP/1.1\r\n" + kHost + "\r\n", 0, true},
    {"PageWithTheLongestQuery", get("/cgi-bin/html.cgi?" + kLong), 0, true},
    {"Root", get("/"), 302, true},
    {"RootWithQuery", get("/?command=Quit"), 302, true},
    {"RootAbsoluteFormWithoutPath", get("http://evil.example"), 302, true},
    {"OtherPath", get("/cgi-bin/html.cgi/"), 404, true},
    {"EncodedPath", get("/cgi-bin/html%2ecgi"), 404, true},
    {"DotSegments", get("/x/../cgi-bin/html.cgi"), 404, true},
    {"StatusNotAllowed", get("/html-fcgi-status"), 404, true},
    // Empty lines before a request line, read a byte at a time too.
    {"EmptyLinesBefore", "\r\n\r\n" + get("/cgi-bin/html.cgi"), 0, true},
    // Methods.
    {"Post", "POST /cgi-bin/html.cgi HTTP/1.1\r\n" + kHost + "\r\n", 405, true},
    {"LowerCaseGet", "get /cgi-bin/html.cgi HTTP/1.1\r\n" + kHost + "\r\n", 405, true},
    {"UnknownMethod", "FOO /cgi-bin/html.cgi HTTP/1.1\r\n" + kHost + "\r\n", 405, true},
    {"OptionsAsterisk", "OPTIONS * HTTP/1.1\r\n" + kHost + "\r\n", 405, true},
    {"GetAsterisk", get("*"), 400, false, true},
    {"AuthorityForm", "CONNECT h:443 HTTP/1.1\r\n" + kHost + "\r\n", 400, false, true},
    // Keeping the connection, as each version defines it.
    {"Close", get("/cgi-bin/html.cgi", kHost + "Connection: close\r\n"), 0, false},
    {"CloseAmongOthers", get("/cgi-bin/html.cgi", kHost + "Connection: Keep-Alive, CLOSE\r\n"), 0,
     false},
    {"Http10", get("/cgi-bin/html.cgi", "", "HTTP/1.0"), 0, false},
    {"Http10KeepAlive", get("/cgi-bin/html.cgi", "Connection: keep-alive\r\n", "HTTP/1.0"), 0,
     true},
    // Bodies: none is taken.
    {"GetWithBody", get("/cgi-bin/html.cgi", kHost + "Content-Length: 3\r\n") + "abc", 400, false,
     true},
    {"GetWithEmptyBody", get("/cgi-bin/html.cgi", kHost + "Content-Length: 0\r\n"), 0, true},
    {"PostWithBody", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n\r\nabc", 405, true},
    // A body its connection ends after is dropped with what follows it.
    {"PostWithBodyAndClose",
     "POST / HTTP/1.1\r\n" + kHost + "Connection: close\r\nContent-Length: 3\r\n\r\nabc", 405,
     false, false, true},
    {"PostWithBodyInHttp10", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 405, false, false,
     true},
    {"Chunked", get("/cgi-bin/html.cgi", kHost + "Transfer-Encoding: chunked\r\n"), 400, false,
     true},
    {"LengthAndChunked",
     get("/cgi-bin/html.cgi", kHost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), 400,
     false, true},
    {"TwoDifferentLengths",
     get("/cgi-bin/html.cgi", kHost + "Content-Length: 0\r\nContent-Length: 3\r\n"), 400, false,
     true},
    {"TwoSameLengths",
     get("/cgi-bin/html.cgi", kHost + "Content-Length: 0\r\nContent-Length: 0, 0\r\n"), 0, true},
    {"LengthNotDigits", get("/cgi-bin/html.cgi", kHost + "Content-Length: 0x1\r\n"), 400, false,
     true},
    {"LengthSigned", get("/cgi-bin/html.cgi", kHost + "Content-Length: +0\r\n"), 400, false, true},
    {"LengthEmpty", get("/cgi-bin/html.cgi", kHost + "Content-Length: \r\n"), 400, false, true},
    {"LengthListEndingEmpty", get("/cgi-bin/html.cgi", kHost + "Content-Length: 0,\r\n"), 400,
     false, true},
    {"LengthWithLeadingZeros",
     get("/cgi-bin/html.cgi", kHost + "Content-Length: " + std::string(20, '0') + "\r\n"), 0, true},
    {"LengthHuge", get("/cgi-bin/html.cgi", kHost + "Content-Length: 9999999999999999999\r\n"), 400,
     false, true},
    // Expectations.
    {"ExpectContinue", get("/cgi-bin/html.cgi", kHost + "Expect: 100-continue\r\n"), 0, true},
    {"ExpectOther", get("/cgi-bin/html.cgi", kHost + "Expect: x\r\n"), 417, false},
    {"ExpectEmpty", get("/cgi-bin/html.cgi", kHost + "Expect:\r\n"), 0, true},
    {"ExpectContinueListed", get("/cgi-bin/html.cgi", kHost + "Expect: 100-continue, ,\r\n"), 0,
     true},
    {"ExpectOtherListed", get("/cgi-bin/html.cgi", kHost + "Expect: 100-continue, x\r\n"), 417,
     false},
    {"ExpectOtherOfABadTarget", get("cgi-bin", kHost + "Expect: x\r\n"), 400, false, true},
    // Host.
    {"NoHost", get("/cgi-bin/html.cgi", ""), 400, false, true},
    {"TwoHosts", get("/cgi-bin/html.cgi", kHost + kHost), 400, false, true},
    {"EmptyHost", get("/cgi-bin/html.cgi", "Host:\r\n"), 0, true},
    {"HostWithPortAndAddress", get("/cgi-bin/html.cgi", "Host: [::1]:8080\r\n"), 0, true},
    {"HostWithSpace", get("/cgi-bin/html.cgi", "Host: a b\r\n"), 400, false, true},
    {"HostWithBadPort", get("/cgi-bin/html.cgi", "Host: h:80i\r\n"), 400, false, true},
    {"HostWithTwoGaps", get("/cgi-bin/html.cgi", "Host: [1::2::3]\r\n"), 400, false, true},
    {"HostWithBadPercent", get("/cgi-bin/html.cgi", "Host: a%g0\r\n"), 400, false, true},
    {"HostIpv4InIpv6", get("/cgi-bin/html.cgi", "Host: [::ffff:127.0.0.1]\r\n"), 0, true},
    {"AbsoluteFormWithoutHost", get("http:///cgi-bin/html.cgi"), 400, false, true},
    {"AbsoluteFormWithUserinfo", get("http://u@h/cgi-bin/html.cgi"), 400, false, true},
    {"AbsoluteFormWithBadPort", get("http://h::80/cgi-bin/html.cgi"), 400, false, true},
    {"NoHostInHttp10", get("/cgi-bin/html.cgi", "", "HTTP/1.0"), 0, false},
    // Field lines that are not the grammar.
    {"ObsFold", get("/cgi-bin/html.cgi", kHost + "X: a\r\n b\r\n"), 400, false, true},
    {"SpaceBeforeColon", get("/cgi-bin/html.cgi", "Host : h\r\n"), 400, false, true},
    {"NoColon", get("/cgi-bin/html.cgi", kHost + "X\r\n"), 400, false, true},
    {"EmptyName", get("/cgi-bin/html.cgi", kHost + ": x\r\n"), 400, false, true},
    {"ControlInValue", get("/cgi-bin/html.cgi", kHost + "X: a\x01z\r\n"), 400, false, true},
    {"NulInValue", get("/cgi-bin/html.cgi", kHost + "X: a"s + '\0' + "z\r\n"), 400, false, true},
    {"NulInName", get("/cgi-bin/html.cgi", kHost + "X"s + '\0' + "Y: z\r\n"), 400, false, true},
    {"BareCarriageReturn", get("/cgi-bin/html.cgi", kHost + "X: a\rz\r\n"), 400, false, true},
    {"BareLineFeedInField", get("/cgi-bin/html.cgi", kHost + "X: a\nz\r\n"), 400, false, true},
    {"BareLineFeedsAlone", "GET /cgi-bin/html.cgi HTTP/1.1\nHost: h\n\n", 400, false, true},
    {"BytesPastAsciiInValue", get("/cgi-bin/html.cgi", kHost + "X: \xc3\xa9\r\n"), 0, true},
    // Request lines that are not the grammar.
    {"SpaceInTarget", get("/cgi-bin/html.cgi? x"), 400, false, true},
    {"TwoSpaces", "GET  /cgi-bin/html.cgi HTTP/1.1\r\n" + kHost + "\r\n", 400, false, true},
    {"TabBetween", "GET\t/cgi-bin/html.cgi HTTP/1.1\r\n" + kHost + "\r\n", 400, false, true},
    {"ControlInTarget", get("/cgi-bin/html.cgi\x7f"), 400, false, true},
    {"FragmentInTarget", get("/cgi-bin/html.cgi#x"), 400, false, true},
    {"BytePastAsciiInTarget", get("/cgi-bin/html.cgi?\xff"), 400, false, true},
    {"NoVersion", "GET /cgi-bin/html.cgi\r\n" + kHost + "\r\n", 400, false, true},
    {"LowerCaseVersion", get("/", kHost, "http/1.1"), 400, false, true},
    {"ShortVersion", get("/", kHost, "HTTP/1"), 400, false, true},
    {"TrailingSpace", get("/", kHost, "HTTP/1.1 "), 400, false, true},
    {"Http12", get("/", kHost, "HTTP/1.2"), 505, false, true},
    {"Http20", get("/", kHost, "HTTP/2.0"), 505, false, true},
    {"Http09", get("/", kHost, "HTTP/0.9"), 505, false, true},
    {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, false, true},
    {"MethodNotAToken", "G@T / HTTP/1.1\r\n" + kHost + "\r\n", 400, false, true},
    {"NulInMethod", "G"s + '\0' + "T / HTTP/1.1\r\n" + kHost + "\r\n", 400, false, true},
    // Limits.
    {"LineTooLong", get("/cgi-bin/html.cgi?" + std::string(http::maxLine, 'q')), 414, false, true},
    {"FieldTooLong", get("/", kHost + "X: " + std::string(http::maxField, 'v') + "\r\n"), 431,
     false, true},
    {"TooManyFields",
     get(
         "/", kHost +
                  [] {
                    std::string f;
                    for (std::size_t i = 0; i < http::maxFields; ++i)
                      f += "X: v\r\n";
                    return f;
                  }()),
     431, false, true},
};

void PrintTo(const Head& h, std::ostream* os) {
  *os << h.name;
}

class Heads : public testing::TestWithParam<Head> {};

// Each head, whole and a byte at a time, is answered as its row says, with
// nothing of what follows it taken but a refused head's, which is dropped.
TEST_P(Heads, AreAnsweredAsTheGrammarSays) {
  const Head& h = GetParam();
  for (const std::size_t piece : {std::size_t{1} << 21, std::size_t{1}}) {
    SCOPED_TRACE(piece == 1 ? "a byte at a time" : "whole");
    if (piece == 1 && h.sent.size() > 100'000) continue;
    Exchange exchange;
    const std::string next = get("/cgi-bin/html.cgi?command=Quit");
    const std::string sent = h.sent + next;
    std::string_view bytes = sent;
    ASSERT_EQ(exchange.read(bytes, piece), Next::Answer);
    http::Reader& reader = exchange.reader();
    const Request& request = reader.request();
    EXPECT_EQ(request.route == Route::Own ? reader.status() : 0, h.status);
    EXPECT_EQ(request.keep, h.keep);
    EXPECT_EQ(request.fatal, h.fatal);
    exchange.answer();
    if (h.fatal || h.dropsAfter) {
      // Nothing read after a refused head, or a body its connection ends
      // after, is answered.
      EXPECT_EQ(reader.phase(), Phase::PassingOver);
      EXPECT_EQ(exchange.read(bytes, piece), Next::More);
      EXPECT_TRUE(bytes.empty());
    } else if (h.keep) {
      // The rest of a body is dropped; the next request is read.
      EXPECT_EQ(exchange.read(bytes, piece), Next::Answer);
      EXPECT_EQ(reader.request().query, "command=Quit");
      EXPECT_TRUE(bytes.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Http, Heads, testing::ValuesIn(kHeads),
                         [](const auto& info) { return std::string(info.param.name); });

// Whole answers, byte for byte: the page's head before html.cgi's body, HEAD's
// without it, the codec's own, and the status's to a peer allowed it.
struct Answer {
  const char* name;
  std::string sent;
  bool status;  // the peer may be told the status and ping
  std::string answer;
};

const std::string kSecurity =
    "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'\r\n";
// What html.cgi writes after its header.
std::string bodyOf(const std::string& name) {
  const std::string page = golden::expected(name);
  return page.substr(page.find("\n\n") + 2);
}
const std::string kQuitBody = bodyOf("quit.txt");

std::string head(const std::string& status, const std::string& lines, std::size_t length,
                 const std::string& end = "") {
  return "HTTP/1.1 " + status + "\r\nDate: " + kDate + "\r\n" + lines +
         "Content-Length: " + std::to_string(length) + "\r\n" + kSecurity + end + "\r\n";
}

const Answer kAnswers[] = {
    {"Page", get("/cgi-bin/html.cgi?command=Quit"), false,
     head("200 OK", "Content-Type: text/html\r\n", kQuitBody.size()) + kQuitBody},
    {"PageHead", "HEAD /cgi-bin/html.cgi?command=Quit HTTP/1.1\r\n" + kHost + "\r\n", false,
     head("200 OK", "Content-Type: text/html\r\n", kQuitBody.size())},
    {"PageHttp10KeepAlive",
     get("/cgi-bin/html.cgi?command=Quit", "Connection: keep-alive\r\n", "HTTP/1.0"), false,
     head("200 OK", "Content-Type: text/html\r\n", kQuitBody.size(), "Connection: keep-alive\r\n") +
         kQuitBody},
    {"PageClose", get("/cgi-bin/html.cgi?command=Quit", kHost + "Connection: close\r\n"), false,
     head("200 OK", "Content-Type: text/html\r\n", kQuitBody.size(), "Connection: close\r\n") +
         kQuitBody},
    {"Redirect", get("/?x"), false, head("302 Found", "Location: /cgi-bin/html.cgi\r\n", 0)},
    {"NotFound", get("/x"), false,
     head("404 Not Found", "Content-Type: text/plain\r\n", 14) + "404 Not Found\n"},
    {"NotFoundHead", "HEAD /x HTTP/1.1\r\n" + kHost + "\r\n", false,
     head("404 Not Found", "Content-Type: text/plain\r\n", 14)},
    {"MethodNotAllowed", "DELETE / HTTP/1.1\r\n" + kHost + "\r\n", false,
     head("405 Method Not Allowed", "Content-Type: text/plain\r\nAllow: GET, HEAD\r\n", 23) +
         "405 Method Not Allowed\n"},
    {"BadRequest", get("/", ""), false,
     head("400 Bad Request", "Content-Type: text/plain\r\n", 16, "Connection: close\r\n") +
         "400 Bad Request\n"},
    // A HEAD refused, whether before its method is read or after, gets a
    // head alone too.
    {"HeadRefused", "HEAD / HTTP/1.1\r\n\r\n", false,
     head("400 Bad Request", "Content-Type: text/plain\r\n", 16, "Connection: close\r\n")},
    {"HeadWithBody", "HEAD / HTTP/1.1\r\n" + kHost + "Content-Length: 1\r\n\r\nx", false,
     head("400 Bad Request", "Content-Type: text/plain\r\n", 16, "Connection: close\r\n")},
    {"HeadExpectationFailed", "HEAD / HTTP/1.1\r\n" + kHost + "Expect: x\r\n\r\n", false,
     head("417 Expectation Failed", "Content-Type: text/plain\r\n", 23, "Connection: close\r\n")},
    {"HeadTooLong", "HEAD /?" + std::string(http::maxLine, 'q'), false,
     head("414 URI Too Long", "Content-Type: text/plain\r\n", 17, "Connection: close\r\n")},
    {"Ping", get("/html-fcgi-ping"), true,
     head("200 OK", "Content-Type: text/plain\r\nCache-Control: no-store\r\n", 5) + "pong\n"},
};

void PrintTo(const Answer& a, std::ostream* os) {
  *os << a.name;
}

class Answers : public testing::TestWithParam<Answer> {};

TEST_P(Answers, AreWhole) {
  const Answer& a = GetParam();
  http::configure("/html-fcgi-status", "/html-fcgi-ping");
  Exchange exchange(a.status);
  std::string_view bytes = a.sent;
  ASSERT_EQ(exchange.read(bytes), Next::Answer);
  EXPECT_EQ(exchange.answer(), a.answer);
  http::configure("", "");
}

INSTANTIATE_TEST_SUITE_P(Http, Answers, testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// A head whose end has not come is refused as soon as it passes a limit,
// rather than held up to the most a head may take; within the limits it
// is held.
struct Unended {
  const char* name;
  std::string sent;
  int status;  // 0: held, more to read
};

std::string fields(std::size_t count, std::size_t size) {
  std::string f = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i < count; ++i)
    f += "X: " + std::string(size, 'v') + "\r\n";
  return f;
}

const Unended kUnended[] = {
    {"LongestLine", "GET /?" + std::string(http::maxLine - 6, 'q'), 0},
    {"LongestLineAndItsCr", "GET /?" + std::string(http::maxLine - 6, 'q') + "\r", 0},
    {"LineTooLong", "GET /?" + std::string(http::maxLine, 'q'), 414},
    {"LongestField", fields(1, http::maxField - 3), 0},
    {"LongestFieldAndItsCr", "GET / HTTP/1.1\r\nX: " + std::string(http::maxField - 3, 'v') + "\r",
     0},
    {"FieldTooLong", fields(1, http::maxField), 431},
    {"MostFields", fields(http::maxFields, 1), 0},
    {"TooManyFields", fields(http::maxFields + 1, 1), 431},
    {"FieldsTooLarge", fields(http::maxFieldBytes / 4000 + 1, 4000), 431},
};

class Unended_ : public testing::TestWithParam<Unended> {};

TEST_P(Unended_, IsRefusedAtItsLimit) {
  Exchange exchange;
  std::string_view bytes = GetParam().sent;
  const Next next = exchange.read(bytes, 4096);
  if (GetParam().status == 0) {
    EXPECT_EQ(next, Next::More);
    EXPECT_TRUE(exchange.reader().inPiece());
  } else {
    ASSERT_EQ(next, Next::Answer);
    EXPECT_EQ(exchange.reader().status(), GetParam().status);
    EXPECT_TRUE(exchange.reader().request().fatal);
  }
}

INSTANTIATE_TEST_SUITE_P(Http, Unended_, testing::ValuesIn(kUnended),
                         [](const auto& info) { return std::string(info.param.name); });

// A head in pieces is held as its bytes come, within the budget, and given
// back once it is read; one the budget cannot hold ends the connection.
TEST(Holding, FollowsTheBytesThatCame) {
  Exchange exchange;
  const std::string sent = get("/cgi-bin/html.cgi?" + std::string(100'000, 'q'));
  std::string_view bytes = std::string_view(sent).substr(0, 10'000);
  EXPECT_EQ(exchange.read(bytes, 1000), Next::More);
  EXPECT_TRUE(exchange.reader().inPiece());
  EXPECT_EQ(exchange.reader().phase(), Phase::Reading);
  EXPECT_LE(exchange.budget().held(), 2 * 10'000u);
  bytes = std::string_view(sent).substr(10'000);
  EXPECT_EQ(exchange.read(bytes, 1000), Next::Answer);
  exchange.answer();
  EXPECT_EQ(exchange.budget().held(), 0u);

  Exchange small(false, 10'000);
  bytes = sent;
  EXPECT_EQ(small.read(bytes, 1000), Next::Close);
  EXPECT_EQ(small.reader().closedFor(), Tally::OverBudget);
  EXPECT_LE(small.budget().peak(), 10'000u);
}

}  // namespace
