// html.cgi: one request per process, answered on standard output.
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "frame.h"

namespace {

// At namespace scope, not in main: a static there would be guarded by the C++
// runtime, which html.cgi does not link.
int standardOutput = STDOUT_FILENO;
Response response{sendToFile, &standardOutput};

}  // namespace

int main(int, char**, char**) {
  // A server that stops reading must not end the run early: the write fails
  // unnoticed and the run ends as every run does.
  std::signal(SIGPIPE, SIG_IGN);

  const char* query = std::getenv("QUERY_STRING");

  respond(query != nullptr ? query : "", environ, response);
  // Every completed run ends with status 1, as it always has; the servers
  // ignore a CGI program's status and send what it wrote.
  return 1;
}
