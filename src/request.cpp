// Parameter lookup in the query string, the menu, and command resolution.
#include "request.h"

#include <algorithm>

std::string getParam(std::string_view query, std::string_view paramName) {
  const std::size_t end = query.size();
  std::size_t pos = 0;
  // Each turn reads one pair: a name up to the next "=" (across any "&"), then
  // a value up to the next "&". A read that starts with nothing left fails,
  // so a trailing name, with or without its "=", is no pair.
  while (pos < end) {
    const std::size_t nameEnd = std::min(query.find('=', pos), end);
    const std::size_t valueBegin = nameEnd + 1;
    if (valueBegin >= end) {
      break;
    }
    const std::size_t valueEnd = std::min(query.find('&', valueBegin), end);
    if (query.substr(pos, nameEnd - pos) == paramName) {
      return std::string(query.substr(valueBegin, valueEnd - valueBegin));
    }
    pos = valueEnd + 1;
  }
  return "-1";
}

int getCommand(std::string query) {
  put("<html><head></head><body>");
  put("<a href=\"html.cgi?command=PrintAllStudents\" > Print All Students  </a> <br>");
  put("<a href=\"html.cgi?command=PrintAllItems\" > Print All Items  </a><br>");
  put("<a href=\"html.cgi?command=PrintOneStudent\" > Print One Student </a><br>");
  put("<a href=\"html.cgi?command=AddItem\" > Add an Item  </a><br>");
  put("<a href=\"html.cgi?command=AddStudent\" > Add a Student  </a><br>");
  put("<a href=\"html.cgi?command=DeleteStudent\" > Delete a Student  </a><br>");
  put("<a href=\"html.cgi?command=SortStudents\" > Sort Students  </a><br>");
  put("<a href=\"html.cgi?command=SortItems\" > Sort Items  </a><br>");
  put("<a href=\"html.cgi?command=Quit\" > Quit </a><br>");
  put("</form>");
  put("</body></html>");

  std::string param = getParam(query, "command");
  if (param == "-1") {
    putParamNotFound();
    return InvalidOption;
  }
  if (param == "PrintAllStudents") return PrintAllStudents;
  if (param == "PrintAllItems") return PrintAllItems;
  if (param == "PrintOneStudent") return PrintOneStudent;
  if (param == "AddItem") return AddItem;
  if (param == "AddStudent") return AddStudent;
  if (param == "DeleteStudent") return DeleteStudent;
  if (param == "SortStudents") return SortStudents;
  if (param == "SortItems") return SortItems;
  if (param == "Quit") return Quit;

  param = getParam(query, "name");
  if (param == "-1") {
    putParamNotFound();
    return InvalidOption;
  }
  if (param == "SubmitStudent") return SubmittingStudent;
  if (param == "SubmitItem") return SubmittingItem;
  return InvalidOption;
}
