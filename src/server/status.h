// The status and ping answers: what html.fcgi is doing, for its administrator
// and for monitoring, at paths that its settings name and that are off by
// default. The counts are its loops' own (Tally), summed only when the
// status is asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "budget.h"
#include "codec.h"
#include "tally.h"

namespace status {

// Reads HTML_FCGI_STATUS_PATH and HTML_FCGI_PING_PATH, once, before any
// connection is read: each unset or empty for none, else an absolute path
// without a query. Ends the program on a wrong value. With either set, the
// record layer looks for REQUEST_URI and HTTP_ACCEPT.
void configure();

// What a request for the page asks for: the page unless its path, up to its
// query, is one of the paths.
Route asked(const Request& request);

// The paths, empty for none: a codec that routes for itself looks at them.
std::string_view statusAt();
std::string_view pingAt();

// The loops' tallies and the budget, given once before any loop runs, with
// every descriptor the program holds beside its connections open.
void watch(std::vector<const Tally*> tallies, const Budget& budget);

// The whole CGI response to a status or ping request: its header lines, a
// blank line and the body. The status is plain text, or OpenMetrics or JSON
// as the request's query (or, for OpenMetrics, its Accept header) asks.
std::string answer(Route asked, const Request& request);

// One line for systemd's STATUS=: connections, requests answered, refused.
std::string summary();

}  // namespace status
