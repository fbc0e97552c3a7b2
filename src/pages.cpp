// The item and student entry pages: a fixed form, then an escaped echo of the fields.
#include "pages.h"

#include <algorithm>
#include <cstdlib>

#include "request.h"

namespace {

// Stores at out the character reference that stands for c in an echoed value,
// or c itself, and returns the end of what it stored.
char* escapeChar(char c, char* out) {
  switch (c) {
    case '&': return std::copy_n("&amp;", 5, out);
    case '<': return std::copy_n("&lt;", 4, out);
    case '>': return std::copy_n("&gt;", 4, out);
    case '"': return std::copy_n("&quot;", 6, out);
    default: *out = c; return out + 1;
  }
}

// One echo line: the label as it stands, the value escaped.
void putEcho(std::string_view label, std::string_view value) {
  put(label);
  put(htmlEscape(value));
  put("<br>");
}

// An item field's value; a missing field is reported where it is looked up.
std::string itemField(std::string_view query, std::string_view name) {
  std::string param = getParam(query, name);
  if (param == notFound) {
    putParamNotFound();
    return "";
  }
  return param;
}

// A student field's value; a missing field is left empty without a word.
std::string studentField(std::string_view query, std::string_view name) {
  std::string param = getParam(query, name);
  if (param == notFound) {
    return "";
  }
  return param;
}

}  // namespace

// Values can be as long as the query: the result is sized first, so that the
// second pass stores bytes instead of growing a string, and a value with
// nothing to escape, as most are, is copied whole.
std::string htmlEscape(std::string_view text) {
  std::size_t size = text.size();
  for (const char c : text) {
    // Each reference is that many bytes longer than the character it stands for.
    size += (c == '&') * 4 + (c == '<') * 3 + (c == '>') * 3 + (c == '"') * 5;
  }
  if (size == text.size()) {
    return std::string(text);
  }
  std::string escaped(size, '\0');
  char* out = escaped.data();
  for (const char c : text) {
    out = escapeChar(c, out);
  }
  return escaped;
}

void addItemPage(std::string_view query) {
  put("<html><head></head><body>"
      "<form method=get action=html.cgi>"
      "<table> "
      "<td> Item Title: <td>"
      "<input type = text name=Title><tr>"
      "<td> Media Type: <td>"
      "<input type = text name=Type><tr>"
      "<td> Artist: <td>"
      "<input type = text name=Artist><tr>"
      "<td>Owner: <td>"
      "<input type = text name=Owner><tr>"
      "<td>Price:<td> "
      "<input type = text name=Price><tr>"
      "<td>Availability: <td>"
      "<input type = text name=Availability><tr>"
      "</table>"
      "<input type = reset>"
      "<input type = \"submit\" name=\"submitItem\" value=\"Submit Item\">"
      "</form>"
      "</body></html>");

  const std::string strTitle = itemField(query, "Title");
  const std::string strType = itemField(query, "Type");
  const std::string strArtist = itemField(query, "Artist");
  const std::string strOwner = itemField(query, "Owner");
  const std::string strPrice = itemField(query, "Price");
  const std::string strAvailability = itemField(query, "Availability");

  putEcho("strTitle=", strTitle);
  putEcho("strArtist=", strArtist);
  putEcho("strType=", strType);
  putEcho("strOwner=", strOwner);
  putEcho("strPrice=", strPrice);
  putEcho("strAvailability=", strAvailability);
}

void addStudentPage(std::string query) {
  put("<html><head></head><body>"
      "<form method=get action=html.cgi>"
      "<table><tr>"
      "<td> Student Name: <td>"
      "<input type = text name=studentName> <tr>"
      "<td> Phone Number: <td>"
      "<input type = text name=studentNumber><tr>"
      "<td>email: <td>"
      "<input type = text name=studentEmail><tr>"
      "<td>Street1:<td> "
      "<input type = text name=studentStreet1><tr>"
      "<td>Street2: <td>"
      "<input type = text name=studentStreet2><tr>"
      "<td>City:<td>"
      "<input type = text name=studentCity><tr>"
      "<td>state:<td>"
      "<input type = text name=studentState><tr>"
      "<td>zipcode:<td>"
      "<input type = text name=studentZipCode ><length><tr>"
      "<td> Other:<td>"
      "<input type = text name=studentOther><tr>"
      "</table>"
      "<input type = reset>"
      "<input type = \"submit\" name=\"submitStudent\" value=\"Submit Student\">"
      "</form>"
      "</body></html>");

  // The student page reads the query from the environment itself; within one
  // request it is the text the caller passed.
  const char* env = std::getenv("QUERY_STRING");
  query = env != nullptr ? env : "";

  const std::string strName = studentField(query, "studentName");
  const std::string strNumber = studentField(query, "studentNumber");
  const std::string strEmail = studentField(query, "studentEmail");
  const std::string strStreet1 = studentField(query, "studentStreet1");
  const std::string strStreet2 = studentField(query, "studentStreet2");
  const std::string strCity = studentField(query, "studentCity");
  const std::string strState = studentField(query, "studentState");
  const std::string strZip = studentField(query, "studentZipCode");
  const std::string strOther = studentField(query, "studentOther");

  putEcho("strName=", strName);
  putEcho("strEmail=", strEmail);
  putEcho("strNumber=", strNumber);
  putEcho("strStreet1=", strStreet1);
  putEcho("strStreet2=", strStreet2);
  putEcho("strCity=", strCity);
  putEcho("strState=", strState);
  putEcho("strZip=", strZip);
  putEcho("strOther=", strOther);
}
