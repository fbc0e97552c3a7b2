// html.cgi: one request per process, answered on standard output.
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "frame.h"

int main(int, char**, char**) {
  // A server that stops reading must not end the run early: the write fails
  // unnoticed and the run ends as every run does.
  std::signal(SIGPIPE, SIG_IGN);

  const char* query = std::getenv("QUERY_STRING");

  static int standardOutput = STDOUT_FILENO;
  static Response response{sendToFile, &standardOutput};
  respond(query != nullptr ? query : "", environ, response);
  return 1;
}
