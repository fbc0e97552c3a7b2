// Parameter lookup in the query string, the menu, and command resolution.
#include "request.h"

#include <algorithm>
#include <cstring>

#include "output.h"

namespace {

// Where the reading of the query stands needs no reading from its start: after
// an "=" it is always inside a value (an "=" there belongs to the value), after
// an "&" always inside a name (an "&" there belongs to the name). So a name is
// read from `at` exactly when `at` is the query's start, or follows an "&"
// whose nearest "=" or "&" before it is an "=", that is an "&" that ends a value.
bool startsName(std::string_view query, std::size_t at) {
  if (at == 0) {
    return true;
  }
  if (query[at - 1] != '&') {
    return false;
  }
  std::size_t before = at - 1;
  while (before > 0 && query[before - 1] != '=' && query[before - 1] != '&') {
    --before;
  }
  return before > 0 && query[before - 1] == '=';
}

// The first place of needle in text at or after from, or npos. A scan for the
// needle's first character is fastest where that character is rare, as it is
// in most queries; where it is common every false start costs a call, so after
// a few of them the rest goes to memmem, which keeps to a few instructions a
// byte whatever the text holds but sets up a table on every call.
std::size_t findFrom(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.empty()) {
    return from <= text.size() ? from : std::string_view::npos;
  }
  for (int falseStarts = 0; from < text.size() && needle.size() <= text.size() - from;
       ++falseStarts) {
    if (falseStarts == 8) {
      const void* at = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
      return at != nullptr ? static_cast<const char*>(at) - text.data() : std::string_view::npos;
    }
    const void* first = std::memchr(text.data() + from, needle[0], text.size() - from);
    if (first == nullptr) {
      break;
    }
    from = static_cast<const char*>(first) - text.data();
    if (needle.size() <= text.size() - from &&
        std::memcmp(text.data() + from, needle.data(), needle.size()) == 0) {
      return from;
    }
    ++from;
  }
  return std::string_view::npos;
}

}  // namespace

// Reading the pairs one by one from the start would cost a whole pass over the
// query for every lookup of a name it lacks. Instead only the places where the
// name and its "=" stand are looked at, and the first of them where a name is
// read is the first pair with that name: its value runs to the next "&". The
// read of a value fails with nothing left behind its "=", and so does the
// lookup, there being no pair after it.
std::string_view getParam(std::string_view query, std::string_view paramName) {
  if (paramName.find('=') != std::string_view::npos) {
    return notFound;  // a name ends at its first "="
  }
  for (std::size_t at = findFrom(query, paramName, 0); at != std::string_view::npos;
       at = findFrom(query, paramName, at + 1)) {
    const std::size_t nameEnd = at + paramName.size();
    if (nameEnd < query.size() && query[nameEnd] == '=' && startsName(query, at)) {
      const std::size_t valueBegin = nameEnd + 1;
      if (valueBegin >= query.size()) {
        break;  // nothing is left to read a value from
      }
      const std::size_t valueEnd = std::min(query.find('&', valueBegin), query.size());
      return {query.data() + valueBegin, valueEnd - valueBegin};
    }
  }
  return notFound;
}

int getCommand(std::string_view query) {
  put("<html><head></head><body>"
      "<a href=\"html.cgi?command=PrintAllStudents\" > Print All Students  </a> <br>"
      "<a href=\"html.cgi?command=PrintAllItems\" > Print All Items  </a><br>"
      "<a href=\"html.cgi?command=PrintOneStudent\" > Print One Student </a><br>"
      "<a href=\"html.cgi?command=AddItem\" > Add an Item  </a><br>"
      "<a href=\"html.cgi?command=AddStudent\" > Add a Student  </a><br>"
      "<a href=\"html.cgi?command=DeleteStudent\" > Delete a Student  </a><br>"
      "<a href=\"html.cgi?command=SortStudents\" > Sort Students  </a><br>"
      "<a href=\"html.cgi?command=SortItems\" > Sort Items  </a><br>"
      "<a href=\"html.cgi?command=Quit\" > Quit </a><br>"
      "</form>"
      "</body></html>");

  std::string_view param = getParam(query, "command");
  if (param == notFound) {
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
  if (param == notFound) {
    putParamNotFound();
    return InvalidOption;
  }
  if (param == "SubmitStudent") return SubmittingStudent;
  if (param == "SubmitItem") return SubmittingItem;
  return InvalidOption;
}
