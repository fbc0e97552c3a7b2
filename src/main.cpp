// html.cgi: one request per process, answered on standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "pages.h"
#include "request.h"

int main(int, char**, char**) {
  // A server that stops reading must not end the run early: the write fails
  // unnoticed and the response is written to its end.
  std::signal(SIGPIPE, SIG_IGN);

  // As much of the response as a pipe holds goes to the server in one write,
  // not in pieces of the buffer a pipe gets by default.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);

  const char* env = std::getenv("QUERY_STRING");
  std::string query = env != nullptr ? env : "";

  put("Content-Type:text/html\n\n");
  put("<head><title> Velmarox Program From Zeb </title></head>");

  const int code = getCommand(query);
  put(std::to_string(code));

  switch (code) {
    case PrintAllStudents: put("Print All Students <br> "); break;
    case PrintAllItems: put("Print All Items <br> "); break;
    case PrintOneStudent: put("Print One Student <br>"); break;
    case AddItem: put("Add an Item <br>"); break;
    case AddStudent: put("Add a Student <br>"); break;
    case DeleteStudent: put("Delete Student <br>"); break;
    case SortStudents: put("Sort Students <br>"); break;
    case SortItems: put("Sort Items <br>"); break;
    case Quit: put("Quit Program <br>"); break;
    case SubmittingStudent: put("Submitting Student <br>"); break;
    case SubmittingItem: put("Submitting Item<br>"); break;
    default: put("Invalid Option <br>"); break;
  }

  if (code == AddItem) {
    addItemPage(query);
  } else if (code == AddStudent) {
    // The student page keeps a query of its own; main needs this one no more.
    addStudentPage(std::move(query));
  }

  put("here <br>");
  return 1;
}
