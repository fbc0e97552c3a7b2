// The program's fixed texts, written out once more for the tests to expect:
// they are not taken from the program, so that a change there shows here.
#pragma once

#include <string>

namespace page {

// The second newline makes the empty line that ends the CGI headers, so all later text is body.
// The tests join header, title and menu into a namespace-scope kFrame during static
// initialization. That works because these constants are defined earlier in the same translation
// unit; defined in another one, they might still be empty then.
const std::string header = "Content-Type:text/html\n\n";
const std::string title = "<head><title> Velmarox Program From Zeb </title></head>";

// Ends with its own "</body></html>", so the code, status line and forms all come after it. The
// response fuzzer consumes this text before it searches for that tag, and so finds the end of the
// form instead.
const std::string menu =
    "<html><head></head><body>"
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
    "</body></html>";

// Stands between the menu and the code when the query is empty: the frame, this notice, then "0".
// The fuzzer accepts one there, and any number between the item form and its echo.
const std::string notice = "Param not found <br>";

// The status line of each Command code, 0 to 11.
const std::string status[] = {
    "Invalid Option <br>",    "Print All Students <br> ", "Print All Items <br> ",
    "Print One Student <br>", "Add an Item <br>",         "Add a Student <br>",
    "Delete Student <br>",    "Sort Students <br>",       "Sort Items <br>",
    "Quit Program <br>",      "Submitting Student <br>",  "Submitting Item<br>"};

// The closing "</body></html>" must occur only at the end, since the fuzzer skips to its first
// occurrence and expects notices or the echo next.
const std::string itemForm =
    "<html><head></head><body><form method=get action=html.cgi><table> "
    "<td> Item Title: <td><input type = text name=Title><tr>"
    "<td> Media Type: <td><input type = text name=Type><tr>"
    "<td> Artist: <td><input type = text name=Artist><tr>"
    "<td>Owner: <td><input type = text name=Owner><tr>"
    "<td>Price:<td> <input type = text name=Price><tr>"
    "<td>Availability: <td><input type = text name=Availability><tr>"
    "</table><input type = reset>"
    "<input type = \"submit\" name=\"submitItem\" value=\"Submit Item\"></form></body></html>";

// The form asks for the number before the email, while studentEcho shows the email first.
const std::string studentForm =
    "<html><head></head><body><form method=get action=html.cgi><table><tr>"
    "<td> Student Name: <td><input type = text name=studentName> <tr>"
    "<td> Phone Number: <td><input type = text name=studentNumber><tr>"
    "<td>email: <td><input type = text name=studentEmail><tr>"
    "<td>Street1:<td> <input type = text name=studentStreet1><tr>"
    "<td>Street2: <td><input type = text name=studentStreet2><tr>"
    "<td>City:<td><input type = text name=studentCity><tr>"
    "<td>state:<td><input type = text name=studentState><tr>"
    "<td>zipcode:<td><input type = text name=studentZipCode ><length><tr>"
    "<td> Other:<td><input type = text name=studentOther><tr>"
    "</table><input type = reset>"
    "<input type = \"submit\" name=\"submitStudent\" value=\"Submit "
    "Student\"></form></body></html>";

// Echo labels and the fields they show, in the order of each page's echo.
const std::pair<const char*, const char*> itemEcho[] = {
    {"strTitle=", "Title"}, {"strArtist=", "Artist"}, {"strType=", "Type"},
    {"strOwner=", "Owner"}, {"strPrice=", "Price"},   {"strAvailability=", "Availability"}};
// A missing field still gives its line: studentName=yes alone expects
// "strName=yes<br>strEmail=<br>" and so on. It stays a plain array because checkEcho deduces its
// length from the type.
const std::pair<const char*, const char*> studentEcho[] = {
    {"strName=", "studentName"},       {"strEmail=", "studentEmail"},
    {"strNumber=", "studentNumber"},   {"strStreet1=", "studentStreet1"},
    {"strStreet2=", "studentStreet2"}, {"strCity=", "studentCity"},
    {"strState=", "studentState"},     {"strZip=", "studentZipCode"},
    {"strOther=", "studentOther"}};

}  // namespace page
