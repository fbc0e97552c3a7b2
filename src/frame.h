// The response frame: one whole response, from the header to "here <br>".
#pragma once

#include <cstddef>
#include <string_view>

#include "output.h"

// Answers one request on this thread, writing its whole response to response.
// query is the request's QUERY_STRING (empty when it has none); environment is
// the request's own variables, as NAME=value strings ending with a null pointer:
// the process environment for html.cgi, the request's parameters for html.fcgi.
void respond(std::string_view query, char** environment, Response& response);

// The most bytes respond() writes for a query of this size: its own texts
// take less than 4 KiB, and each echoed value is a piece of the query of its
// own, at most six times as long escaped.
constexpr std::size_t responseBound(std::size_t querySize) {
  return 4096 + 6 * querySize;
}

// The QUERY_STRING of the request being answered on this thread, read from its
// environment, or the empty text when it has none.
std::string_view requestQuery();
