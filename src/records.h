// FastCGI records as html.fcgi reads and writes them: bytes in, what to do out.
// Nothing here touches a socket, so that the fuzzer drives it as the event
// loops do.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace records {

// The name-value pairs of one request, in bytes as they come: far more than
// any web server sends (nginx's request line and headers fit in 32 KiB by
// default). With the answer, whose echo of a query of such pairs takes up to
// six times its size, it bounds what a connection may make html.fcgi hold
// for it. Standard input is read and dropped, whatever its size: no page
// reads it.
constexpr std::size_t maxParams = 1 << 20;

// What FCGI_GET_VALUES answers for FCGI_MAX_CONNS and FCGI_MAX_REQS: set
// once, before any connection is read.
inline long maxConnections = 1;

enum class Next {
  More,    // every byte is taken: read more
  Answer,  // request() is complete: answer it, call answered(), and read on
  Close,   // send what is in replies, then end the connection
};

struct Request {
  std::uint16_t id = 0;
  bool keep = false;             // FCGI_KEEP_CONN: the connection stays open after the answer
  std::string_view query;        // QUERY_STRING, or empty
  char** environment = nullptr;  // NAME=value strings, ending with a null pointer
};

// What a request being read needs: its parameters, and the environment made
// of them.
struct Storage {
  std::string params;  // the pairs as they came, then the NAME=value strings
  std::vector<char*> environment;
};

// One connection's records, read in pieces of any size. One request at a time.
class Reader {
 public:
  // Takes records from the front of bytes, keeping the start of one that
  // bytes ends inside for the next call, and appends what the record layer
  // answers itself (FCGI_GET_VALUES_RESULT, FCGI_UNKNOWN_TYPE, the
  // FCGI_END_REQUEST of a request refused or aborted) to replies. After
  // Answer, bytes holds what is not read yet.
  Next read(std::string_view& bytes, std::string& replies);

  // The request that read() found complete; it stays valid until answered().
  const Request& request() const { return request_; }
  void answered();

  // True while a request or a record has begun and is not complete.
  bool partial() const { return active_ || !record_.empty(); }

  ~Reader() { reset(); }

 private:
  bool gather(std::size_t size, std::string_view& bytes);
  Next take(std::string_view record, std::string& replies);
  Next begin(std::uint16_t id, std::string_view content, std::string& replies);
  bool parseParams();
  void reset();

  std::string record_;  // the start of a record that the bytes so far ended inside
  bool active_ = false;
  bool paramsEnded_ = false;
  bool stdinEnded_ = false;
  // Only while a request is read: an idle connection holds none, and the
  // thread's spare ones spare each request its allocations.
  std::unique_ptr<Storage> storage_;
  Request request_;
};

// Appends the content of pieces to out as STDOUT records of request id.
void appendStdout(std::string& out, std::uint16_t id, const iovec* pieces, int count);

// Appends the end of request id's answer to out: the empty STDOUT record that
// ends the stream, then FCGI_END_REQUEST with application status 1, which is
// html.cgi's exit status, and protocol status FCGI_REQUEST_COMPLETE.
void appendEnd(std::string& out, std::uint16_t id);

}  // namespace records
