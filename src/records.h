// FastCGI records as html.fcgi reads and writes them: bytes in, what to do out.
// Nothing here touches a socket, so that the fuzzer drives it as the event
// loops do.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "budget.h"

namespace records {

// What one request's parameters may take: the name-value pairs in bytes as
// they come, and the environment made of them, a pointer for each pair. Far
// more than any web server sends (nginx's request line and headers fit in 32
// KiB by default). Standard input is read and dropped, whatever its size: no
// page reads it.
constexpr std::size_t maxParams = 1 << 20;

// Records that carry nothing html.fcgi answers with a page (management
// records, records of another request, requests refused or aborted) that a
// connection may send between two answered requests; one more ends it. Web
// servers send none of them.
constexpr std::size_t maxStray = 64;

// What FCGI_GET_VALUES answers for FCGI_MAX_CONNS and FCGI_MAX_REQS: set
// once, before any connection is read.
inline long maxConnections = 1;

// Whether a request's REQUEST_URI is looked for, for the status and ping
// answers: set once, before any connection is read. Off, a request costs
// what it did before they were.
inline bool findUri = false;

enum class Next {
  More,    // every byte is taken: read more
  Answer,  // request() is complete: answer it, call answered(), and read on
  Ended,   // a request ended without a page (aborted, or the last record of a
           // refused one came): read on
  Close,   // send what is in replies, then end the connection
};

// Where a connection's records stand between two reads.
enum class Phase {
  Between,      // no request begun, whatever records came
  Reading,      // a request begun and not complete
  PassingOver,  // a request refused, whose records are still to come
};

// FCGI_END_REQUEST's protocol status for a request refused while html.fcgi
// holds all the memory it may.
constexpr unsigned char overloaded = 2;

struct Request {
  std::uint16_t id = 0;
  bool keep = false;             // FCGI_KEEP_CONN: the connection stays open after the answer
  std::string_view query;        // QUERY_STRING, or empty
  std::string_view uri;          // REQUEST_URI up to its query, when findUri; else empty
  char** environment = nullptr;  // NAME=value strings, ending with a null pointer
};

// One connection's records, read in pieces of any size. One request at a
// time. What it holds (a record in pieces, a request's parameters and their
// environment) it takes from share before it grows, and gives back as soon
// as the record or the request ends: a request whose parameters the share
// cannot grant is refused with FCGI_OVERLOADED, and a record in pieces it
// cannot grant ends the connection.
class Reader {
 public:
  explicit Reader(Share& share) : share_(share) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Takes records from the front of bytes, keeping the start of one that
  // bytes ends inside for the next call, and appends what the record layer
  // answers itself (FCGI_GET_VALUES_RESULT, FCGI_UNKNOWN_TYPE, the
  // FCGI_END_REQUEST of a request refused or aborted) to replies. After
  // Answer or Ended, bytes holds what is not read yet.
  Next read(std::string_view& bytes, std::string& replies);

  // The request that read() found complete; it stays valid until answered().
  const Request& request() const { return request_; }
  void answered();

  Phase phase() const;

  // The bytes this reader holds, all of them granted by its share.
  std::size_t held() const { return held_; }

 private:
  bool gather(std::size_t size, std::string_view& bytes);
  Next take(std::string_view record, std::string& replies);
  Next begin(std::uint16_t id, std::string_view content, std::string& replies);
  Next params(std::string_view content, std::string& replies);
  Next passOver(unsigned char type, std::string_view content);
  Next makeEnvironment(std::string& replies);
  Next refuse(std::string& replies);
  Next stray();
  Next malformed();
  void reset();

  Share& share_;
  std::size_t held_ = 0;
  std::string record_;  // the start of a record that the bytes so far ended inside
  bool active_ = false;
  bool paramsEnded_ = false;
  bool stdinEnded_ = false;
  // The request refused, whose records are passed over until both its
  // streams have ended; zero for none.
  std::uint16_t refused_ = 0;
  bool refusedParamsEnded_ = false;
  bool refusedStdinEnded_ = false;
  std::size_t strays_ = 0;  // since the last answered request
  // Only while a request is read: between requests a connection holds none.
  std::string params_;  // the pairs as they came, then the NAME=value strings
  std::vector<char*> environment_;
  Request request_;
};

// Appends the content of pieces to out as STDOUT records of request id.
void appendStdout(std::string& out, std::uint16_t id, const iovec* pieces, int count);

// The most bytes appendStdout and appendEnd make of a response of this size,
// gathered in pieces of 1 KiB or more on average.
constexpr std::size_t answerBound(std::size_t responseSize) {
  return responseSize + 8 * (responseSize / 1024 + 8);
}

// Appends FCGI_END_REQUEST with FCGI_OVERLOADED for request id, whose answer
// html.fcgi cannot hold now.
void appendOverloaded(std::string& out, std::uint16_t id);

// Appends the end of request id's answer to out: the empty STDOUT record that
// ends the stream, then FCGI_END_REQUEST with application status 1, which is
// html.cgi's exit status, and protocol status FCGI_REQUEST_COMPLETE.
void appendEnd(std::string& out, std::uint16_t id);

}  // namespace records
