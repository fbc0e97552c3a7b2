// The response frame: the header, the title, the code and its status line, the page; the menu
// between the title and the code is getCommand's (src/request.cpp).
#include "frame.h"

#include <charconv>
#include <cstring>
#include <iterator>

#include "pages.h"
#include "request.h"

namespace {

thread_local char** requestEnvironment = nullptr;

}  // namespace

std::string_view requestQuery() {
  constexpr std::string_view name = "QUERY_STRING=";
  for (char** variable = requestEnvironment; variable != nullptr && *variable != nullptr;
       ++variable) {
    if (std::strncmp(*variable, name.data(), name.size()) == 0) {
      return *variable + name.size();
    }
  }
  return {};
}

void respond(std::string_view query, char** environment, Response& response) {
  requestEnvironment = environment;
  beginResponse(response);

  put("Content-Type:text/html\n\n");
  put("<head><title> Velmarox Program From Zeb </title></head>");

  const int code = getCommand(query);
  // Not std::to_string: its string would link the C++ runtime into html.cgi.
  char digits[16];
  put({digits, static_cast<std::size_t>(
                   std::to_chars(std::begin(digits), std::end(digits), code).ptr - digits)});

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
    addStudentPage(query);
  }

  put("here <br>");
  endResponse();
  requestEnvironment = nullptr;
}
