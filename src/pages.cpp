// The item and student entry pages: a fixed form, then an escaped echo of the fields.
#include "pages.h"

#include "frame.h"
#include "output.h"
#include "request.h"

namespace {

// An item field's value; a missing field is reported where it is looked up.
std::string_view itemField(std::string_view query, std::string_view name) {
  const std::string_view param = getParam(query, name);
  if (param == notFound) {
    // The notice enters the response during the lookup, so it lands ahead of the echo lines, which
    // the caller writes only after its last lookup.
    putParamNotFound();
    // The empty view still goes through putEcho, which then writes the bare label and its line
    // break, as in "strTitle=<br>".
    return {};
  }
  // The view is handed on without a copy. putEcho may reference a run of 2048 bytes or more where
  // it stands, so the memory behind the view has to last until endResponse() has sent the
  // response.
  return param;
}

// A student field's value; a missing field is left empty without a word.
std::string_view studentField(std::string_view query, std::string_view name) {
  const std::string_view param = getParam(query, name);
  // Empty and missing fields look the same from here on: either one is echoed as its label
  // followed by "<br>".
  return param == notFound ? std::string_view() : param;
}

}  // namespace

// Needs beginResponse() to have been called on this thread, because put() and putEcho() write
// through the pointer it sets.
void addItemPage(std::string_view query) {
  // The name attributes must match the names looked up below, since a submitted form comes back
  // with them in its query.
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

  // The order of these calls doesn't show in the output, as each missing field adds the same
  // notice. With only Title present, five notices stand between the form and "strTitle=".
  const std::string_view strTitle = itemField(query, "Title");
  const std::string_view strType = itemField(query, "Type");
  const std::string_view strArtist = itemField(query, "Artist");
  const std::string_view strOwner = itemField(query, "Owner");
  const std::string_view strPrice = itemField(query, "Price");
  const std::string_view strAvailability = itemField(query, "Availability");

  // Artist is echoed before Type, unlike in the form, so reordering these calls changes the page.
  putEcho("strTitle=", strTitle);
  putEcho("strArtist=", strArtist);
  putEcho("strType=", strType);
  putEcho("strOwner=", strOwner);
  putEcho("strPrice=", strPrice);
  putEcho("strAvailability=", strAvailability);
}

void addStudentPage(std::string_view query) {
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

  // The student page reads the query from the request itself; within one
  // request it is the text the caller passed.
  query = requestQuery();

  // These lookups add no notice, so the first echo line follows the form directly even when fields
  // are missing.
  const std::string_view strName = studentField(query, "studentName");
  const std::string_view strNumber = studentField(query, "studentNumber");
  const std::string_view strEmail = studentField(query, "studentEmail");
  const std::string_view strStreet1 = studentField(query, "studentStreet1");
  const std::string_view strStreet2 = studentField(query, "studentStreet2");
  const std::string_view strCity = studentField(query, "studentCity");
  const std::string_view strState = studentField(query, "studentState");
  const std::string_view strZip = studentField(query, "studentZipCode");
  const std::string_view strOther = studentField(query, "studentOther");

  // Nine lines are written whatever was found, with the email ahead of the number. A name of a<b
  // goes out as "strName=a&lt;b<br>".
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
