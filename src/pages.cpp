// The item and student entry pages: a fixed form, then an escaped echo of the fields.
#include "pages.h"

#include <cstdlib>

#include "request.h"

std::string htmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t plainBegin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view reference;
    switch (text[i]) {
      case '&':
        reference = "&amp;";
        break;
      case '<':
        reference = "&lt;";
        break;
      case '>':
        reference = "&gt;";
        break;
      case '"':
        reference = "&quot;";
        break;
      default:
        continue;
    }
    escaped.append(text.substr(plainBegin, i - plainBegin));
    escaped.append(reference);
    plainBegin = i + 1;
  }
  escaped.append(text.substr(plainBegin));
  return escaped;
}

namespace {

// One echo line: the label as it stands, the value escaped.
void putEcho(std::string_view label, std::string_view value) {
  put(label);
  put(htmlEscape(value));
  put("<br>");
}

// An item field's value; a missing field is reported where it is looked up.
std::string itemField(std::string_view query, std::string_view name) {
  std::string param = getParam(query, name);
  if (param == "-1") {
    putParamNotFound();
    return "";
  }
  return param;
}

// A student field's value; a missing field is left empty without a word.
std::string studentField(std::string_view query, std::string_view name) {
  std::string param = getParam(query, name);
  return param == "-1" ? "" : param;
}

}  // namespace

void addItemPage(std::string query) {
  put("<html><head></head><body>");
  put("<form method=get action=html.cgi>");
  put("<table> ");
  put("<td> Item Title: <td>");
  put("<input type = text name=Title><tr>");
  put("<td> Media Type: <td>");
  put("<input type = text name=Type><tr>");
  put("<td> Artist: <td>");
  put("<input type = text name=Artist><tr>");
  put("<td>Owner: <td>");
  put("<input type = text name=Owner><tr>");
  put("<td>Price:<td> ");
  put("<input type = text name=Price><tr>");
  put("<td>Availability: <td>");
  put("<input type = text name=Availability><tr>");
  put("</table>");
  put("<input type = reset>");
  put("<input type = \"submit\" name=\"submitItem\" value=\"Submit Item\">");
  put("</form>");
  put("</body></html>");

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
  put("<html><head></head><body>");
  put("<form method=get action=html.cgi>");
  put("<table><tr>");
  put("<td> Student Name: <td>");
  put("<input type = text name=studentName> <tr>");
  put("<td> Phone Number: <td>");
  put("<input type = text name=studentNumber><tr>");
  put("<td>email: <td>");
  put("<input type = text name=studentEmail><tr>");
  put("<td>Street1:<td> ");
  put("<input type = text name=studentStreet1><tr>");
  put("<td>Street2: <td>");
  put("<input type = text name=studentStreet2><tr>");
  put("<td>City:<td>");
  put("<input type = text name=studentCity><tr>");
  put("<td>state:<td>");
  put("<input type = text name=studentState><tr>");
  put("<td>zipcode:<td>");
  put("<input type = text name=studentZipCode ><length><tr>");
  put("<td> Other:<td>");
  put("<input type = text name=studentOther><tr>");
  put("</table>");
  put("<input type = reset>");
  put("<input type = \"submit\" name=\"submitStudent\" value=\"Submit Student\">");
  put("</form>");
  put("</body></html>");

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
