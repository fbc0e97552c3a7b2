// What a connection's bytes are read by and its answers written in: one
// codec a protocol, FastCGI's records (records.h) or HTTP/1.1 (http.h).
// Nothing here touches a socket, so that a fuzzer drives a codec as the
// event loops do; the connection (connection.h) does the rest.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tally.h"

// Where a codec writes: into room made beforehand for all of it, from at up
// to end, which nothing passes.
struct Out {
  char* at;
  char* end;

  void append(const void* bytes, std::size_t size) {
    if (size == 0) return;  // an empty view's data may be null, which memcpy must not see
    std::memcpy(at, bytes, size);
    at += size;
  }
};

enum class Next {
  More,    // every byte is taken: read more
  Answer,  // request() is complete: answer it, call answered(), and read on
  Ended,   // request() ended without an answer (aborted, or refused and passed
           // over); read on if it keeps its connection
  Close,   // the connection ends at once, by the rule closedFor() says
};

// Where a connection's input stands between two reads.
enum class Phase {
  Between,      // no request begun, whatever else came
  Reading,      // a request begun and not complete
  PassingOver,  // a request refused, the rest of which is read and dropped
};

// What a request is answered with.
enum class Route : std::uint8_t {
  Page,    // the page, unless its path is the status's or the ping's
  Status,  // html.fcgi's status
  Ping,    // the ping
  Own,     // what the codec answers itself (HTTP's redirect, its errors)
};

struct Request {
  std::uint16_t id = 0;  // FastCGI's request id
  bool keep = false;     // the connection stays open after the answer
  bool head = false;     // HTTP's HEAD: the answer without its body
  bool fatal = false;    // it broke the protocol: the connection ends after its answer
  Route route = Route::Page;
  std::string_view query;        // QUERY_STRING, or empty
  std::string_view uri;          // the path asked for, up to its query; empty when not looked for
  std::string_view accept;       // the Accept header, when uri is looked for
  char** environment = nullptr;  // NAME=value strings, ending with a null pointer
};

class Codec {
 public:
  Codec() = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  virtual ~Codec() = default;

  // Takes input from the front of bytes, keeping what a read ends inside
  // for the next call, and appends what the codec answers itself between
  // requests to replies, which has room for repliesBound more bytes. After
  // Answer or Ended, bytes holds what is not read yet.
  virtual Next read(std::string_view& bytes, Out& replies) = 0;
  // The request that read() found complete or ended; valid until answered()
  // or the next read().
  virtual const Request& request() const = 0;
  virtual void answered() = 0;
  virtual Phase phase() const = 0;
  // True while a piece of input has begun and is not whole (a record, a
  // head), whatever the phase.
  virtual bool inPiece() const = 0;
  // Why read() said Close.
  virtual Tally::Rule closedFor() const = 0;

  // The most bytes the answer to request() takes, around a CGI response (its
  // header lines, a blank line, its body) of at most size bytes.
  virtual std::size_t answerBound(std::size_t size) const = 0;
  // The answer to request(), written to out: begin(), then the CGI
  // response's pieces in order through body(), then end(), which returns
  // where in the room the answer begins: start, or past it. last says that
  // it is its connection's last, whatever the request asked.
  virtual void begin(Out& out, bool last) = 0;
  virtual void body(Out& out, const iovec* pieces, int count) = 0;
  virtual char* end(Out& out, char* start) = 0;
  // The codec's own answer, for Route::Own, of at most ownBound bytes.
  virtual void own(Out& out, bool last) = 0;
  // The answer when the room for the one due cannot be had: FastCGI's
  // FCGI_OVERLOADED, HTTP's 503; at most ownBound bytes.
  virtual void refuse(Out& out, bool last) = 0;

  static constexpr std::size_t ownBound = 1024;
};
