// HTTP/1.1 as html.fcgi reads and answers it, the codec of its HTTP
// listener: request heads in, answers out, nothing touching a socket, so
// that the fuzzer drives it as the event loops do. It takes no bodies: a
// request with one is refused, and the body read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "accesslog.h"
#include "budget.h"
#include "codec.h"

namespace http {

// The longest request line, and so the longest query, that is taken: what a
// request's parameters may take over FastCGI, so that every query the
// FastCGI path takes works here too. Longer gets 414.
constexpr std::size_t maxLine = std::size_t{1} << 20;
// The longest field line, the most field lines, and the most bytes of all
// of them; past any, 431. Browsers send a few KiB.
constexpr std::size_t maxField = std::size_t{64} << 10;
constexpr std::size_t maxFields = 100;
constexpr std::size_t maxFieldBytes = std::size_t{256} << 10;

// The room before an answer's body in which its head is written: its
// status line, Date, length, the security headers and Connection (under
// 512 bytes), and the CGI response's header lines, of at most 256 bytes,
// each a byte longer for its CR and one for the blank after its colon.
constexpr std::size_t headRoom = 1024;

// An IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", and its length.
constexpr std::size_t dateSize = 29;

// Reads HTML_FCGI_HTTP_PATH, the page's path, once, before any connection
// is read: unset or empty, /cgi-bin/html.cgi. Ends the program on a wrong
// value. The status's and the ping's paths, empty for none, are answered
// to the peers allowed them.
void configure(std::string_view status, std::string_view ping);

// Who a peer of the listener is, and what it may be told beside the page.
struct Peer {
  bool status = false;  // the status and ping, at their paths
  accesslog::Peer who;
};

// What a loop keeps for its connections' codecs: the IMF-fixdate of the
// current second, and its access log's lines when there is a log.
struct Context {
  char date[dateSize + 1] = {};
  accesslog::Lines* log = nullptr;
};

// One connection's requests, read in pieces of any size, one at a time; the
// heads of pipelined requests wait in the input for their turns. A head is
// held, in room its share grants as its bytes come, until its end is in;
// then it is read whole, strictly (RFC 9112): what is not the grammar gets
// 400 and the connection's end, and nothing read after it is answered.
class Reader : public Codec {
 public:
  Reader(Share& share, Peer peer, const Context& context)
      : head_(share), query_(share), peer_(peer), context_(context) {}

  Next read(std::string_view& bytes, Out& replies) override;
  const Request& request() const override { return request_; }
  void answered() override;
  Phase phase() const override;
  bool inPiece() const override { return !head_.empty(); }
  Tally::Rule closedFor() const override { return Tally::OverBudget; }

  std::size_t answerBound(std::size_t size) const override { return headRoom + size; }
  void begin(Out& out, bool last) override;
  void body(Out& out, const iovec* pieces, int count) override;
  char* end(Out& out, char* start) override;
  void own(Out& out, bool last) override;
  void refuse(Out& out, bool last) override;

  // What the head last read is answered with, for the tests.
  int status() const { return status_; }

 private:
  Next scan(std::string_view& bytes);
  Next take(std::string_view head);
  Next refuseHead(int status);
  bool field(std::string_view name, std::string_view value);
  Next route(std::string_view method, std::string_view target);
  std::size_t writeHead(char* to, int status, std::size_t length, std::string_view type,
                        std::string_view more, bool last) const;
  void log(std::size_t bytes) const;

  Buffer<char> head_;        // a head in pieces, until its end is in
  std::size_t scanned_ = 0;  // of head_, with no end of the head in it
  // In the part scanned: the line ends, where the line after the last
  // begins, and where the field lines begin.
  std::uint32_t lines_ = 0, lineAt_ = 0, fieldsAt_ = 0;
  Buffer<char> query_;  // "QUERY_STRING=", the query and a null
  char* environment_[2] = {};
  Peer peer_;
  const Context& context_;
  Request request_;
  // What the access log says of the request: its request line, its Referer
  // and User-Agent.
  std::string_view line_, referer_, agent_;
  // The head read: its status when it is answered by the codec itself (0
  // for the page, the status and the ping), and what it asks of the answer.
  int status_ = 0;
  bool http10_ = false;
  bool keepAlive_ = false;  // HTTP/1.0's Connection: keep-alive
  bool close_ = false;      // Connection: close
  bool chunked_ = false;    // Transfer-Encoding
  bool hasLength_ = false;
  std::uint64_t length_ = 0;  // Content-Length
  int hosts_ = 0;
  bool expectation_ = false;  // an Expect other than 100-continue
  // A refused request's body, read and dropped: its bytes left, or all that
  // comes until the peer's end.
  std::uint64_t dropLeft_ = 0;
  bool dropAll_ = false;
  // The CGI response of the answer being written: its header lines, which
  // become the answer's, until the blank line that ends them.
  char* answerAt_ = nullptr;
  bool last_ = false;
  bool inCgiHeader_ = false;
  char cgiHeader_[256] = {};
  std::size_t cgiHeaderSize_ = 0;
};

}  // namespace http
