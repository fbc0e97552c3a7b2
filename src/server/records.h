// FastCGI records as html.fcgi reads and writes them: bytes in, what to do out.
// Nothing here touches a socket, so that the fuzzer drives it as the event
// loops do.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "budget.h"
#include "codec.h"

namespace records {

// What one request's parameters may take: the name-value pairs in bytes as
// they come, and the environment made of them, a pointer for each pair. Far
// more than any web server sends (nginx's request line and headers fit in 32
// KiB by default). Standard input is read and dropped, whatever its size: no
// page reads it.
constexpr std::size_t maxParams = 1 << 20;

// Records that carry nothing html.fcgi answers with a page (management
// records, records of another request, requests aborted or refused as they
// arrive) that a connection may send between two answered requests; one more
// ends it. Web servers send none of them.
constexpr std::size_t maxStray = 64;

// What FCGI_GET_VALUES answers for FCGI_MAX_CONNS and FCGI_MAX_REQS: set
// once, before any connection is read.
inline long maxConnections = 1;

// Whether a request's REQUEST_URI is looked for, for the status and ping
// answers: set once, before any connection is read. Off, a request costs
// what it did before they were.
inline bool findUri = false;

// The most the reader writes to its replies between two answered requests:
// one reply for each record that carries no page, up to the one that ends
// the connection, each at most an FCGI_GET_VALUES_RESULT of the three names
// it knows.
constexpr std::size_t maxReply = 8 + 3 * (2 + 15 + 20);
constexpr std::size_t repliesBound = (maxStray + 1) * maxReply;

// FCGI_END_REQUEST's protocol status for a request refused while html.fcgi
// holds all the memory it may.
constexpr unsigned char overloaded = 2;

// One connection's records, read in pieces of any size, one request at a
// time. A record is taken as its bytes come: its header alone, then its
// content, which goes where its type says as it arrives (a request's
// parameters into their buffer, a management record's into one of its own,
// the rest nowhere), then its padding; the record takes effect once it is
// whole. So what it holds grows with the bytes that came, whatever length a
// header announces.
class Reader : public Codec {
 public:
  explicit Reader(Share& share)
      : share_(share), values_(share), params_(share), environment_(share) {}

  // Takes records from the front of bytes; what the record layer answers
  // itself (FCGI_GET_VALUES_RESULT, FCGI_UNKNOWN_TYPE, the FCGI_END_REQUEST
  // of a request refused or aborted) goes to replies.
  Next read(std::string_view& bytes, Out& replies) override;
  const Request& request() const override { return request_; }
  void answered() override;
  Phase phase() const override;
  // True while a record has begun and is not whole.
  bool inPiece() const override { return headerHave_ > 0; }
  Tally::Rule closedFor() const override { return closedFor_; }

  // An answer is the CGI response in STDOUT records, then the end of the
  // request; a refusal FCGI_OVERLOADED. FastCGI has no answers of its own.
  std::size_t answerBound(std::size_t size) const override;
  void begin(Out&, bool) override {}
  void body(Out& out, const iovec* pieces, int count) override;
  char* end(Out& out, char* start) override;
  void own(Out& out, bool last) override { refuse(out, last); }
  void refuse(Out& out, bool last) override;

 private:
  enum class Sink : std::uint8_t { Nowhere, Begin, Params, Values };
  enum class Stage : std::uint8_t { None, Reading, Refused };

  Next start();
  Next feed(std::string_view content, Out& replies);
  Next finish(Out& replies);
  Next beginRequest(Out& replies);
  Next streamEnded(Out& replies);
  Next makeEnvironment(Out& replies);
  Next refuseOverloaded(Out& replies);
  Next refused();
  Next ended(bool asStray);
  Next stray();
  Next close(Tally::Rule rule);
  void reset();

  Share& share_;
  // The record being read: its header, then what is left of its content
  // and of its padding, and where its content goes.
  unsigned char header_[8] = {};
  std::size_t headerHave_ = 0;
  std::size_t contentSize_ = 0, contentLeft_ = 0, paddingLeft_ = 0;
  Sink sink_ = Sink::Nowhere;
  unsigned char begin_[8] = {};
  Buffer<char> values_;  // an FCGI_GET_VALUES record's content
  // The request: being read, or refused and passed over until both its
  // streams have ended.
  Stage stage_ = Stage::None;
  bool paramsEnded_ = false;
  bool stdinEnded_ = false;
  std::size_t strays_ = 0;  // since the last answered request
  // Only while a request is read: between requests a connection holds none.
  Buffer<char> params_;  // the pairs as they came, then the NAME=value strings
  Buffer<char*> environment_;
  Request request_;
  Tally::Rule closedFor_ = Tally::ProtocolError;
};

// Appends the content of pieces to out as STDOUT records of request id.
void appendStdout(Out& out, std::uint16_t id, const iovec* pieces, int count);

// The most bytes appendStdout and appendEnd make of a response of this size,
// gathered in pieces of 1 KiB or more on average.
constexpr std::size_t answerBound(std::size_t responseSize) {
  return responseSize + 8 * (responseSize / 1024 + 8);
}

// Appends FCGI_END_REQUEST with FCGI_OVERLOADED for request id, whose answer
// html.fcgi cannot hold now.
void appendOverloaded(Out& out, std::uint16_t id);

// Appends the end of request id's answer to out: the empty STDOUT record that
// ends the stream, then FCGI_END_REQUEST with application status 1, which is
// html.cgi's exit status, and protocol status FCGI_REQUEST_COMPLETE.
void appendEnd(Out& out, std::uint16_t id);

}  // namespace records
