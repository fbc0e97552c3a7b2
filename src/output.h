// Output helpers: the response writer, the missing-parameter notice, the echo and its escaping.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>

// Passes gathered pieces of a response on, in order, to where `to` says: a
// CGI program's standard output, a FastCGI request's stream, a test's string.
// It may change the pieces. A failed send is not reported: a server that
// stopped reading changes nothing in what is written next.
using Send = void (*)(void* to, iovec* pieces, int count);

// One response being gathered. Short pieces are copied into its buffer, long
// ones are referenced where they stand, and everything goes to send when the
// response is complete, or before that whenever the buffer or the list of
// pieces is full. Each thread that answers requests has one of its own.
struct Response {
  // The pieces and the buffer are left as they are: a static response stays
  // in zero pages that are touched only as the buffer fills.
  // cppcheck-suppress uninitMemberVar
  Response(Send send, void* to) : send(send), to(to) {}

  Send send;
  void* to;
  int count = 0;
  std::size_t used = 0;
  // Copies after copies extend one piece, so a piece is needed only for each
  // long one and for the copies after it. Few of them keep the list and the
  // start of the buffer in one page: a fresh page costs a CGI process about
  // 1 % of its time, and a typical response then touches none beyond it.
  iovec pieces[32];
  char buffer[32 * 1024];
};

// Makes response the one that the functions below write to on this thread.
void beginResponse(Response& response);
// Sends what is gathered and not sent yet.
void endResponse();

// Writes text, copied, to the response.
void put(std::string_view text);

// The missing-parameter notice.
void putParamNotFound();

// One echo line: the label as it stands, then the value HTML-escaped, then "<br>".
// The value must stay where it is until the response is sent.
void putEcho(std::string_view label, std::string_view value);

// Writes text with &, <, > and " replaced by their HTML character references
// to out, which has room for six times its size, and returns where it ended.
char* htmlEscape(std::string_view text, char* out);

// text with &, <, > and " replaced by their HTML character references. Inline,
// so that html.cgi, which never calls it, links none of the C++ library's
// string code, and starts without that library's start-up work.
inline std::string htmlEscape(std::string_view text) {
  std::string escaped(6 * text.size(), '\0');
  escaped.resize(static_cast<std::size_t>(htmlEscape(text, escaped.data()) - escaped.data()));
  return escaped;
}

// A Send that writes to the file descriptor *to, resuming after a partial write.
void sendToFile(void* to, iovec* pieces, int count);
