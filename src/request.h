// Request handling: parameter lookup and command resolution.
#pragma once

#include <string_view>

// The Command codes that getCommand returns and respond() dispatches on.
enum Command : int {
  InvalidOption = 0,
  PrintAllStudents = 1,
  PrintAllItems = 2,
  PrintOneStudent = 3,
  AddItem = 4,
  AddStudent = 5,
  DeleteStudent = 6,
  SortStudents = 7,
  SortItems = 8,
  Quit = 9,
  SubmittingStudent = 10,
  SubmittingItem = 11,
};

// What getParam answers for a parameter the query lacks.
constexpr std::string_view notFound = "-1";

// The value of the first complete pair named paramName, or notFound when there
// is none, as a view into query. Nothing is decoded; a value "-1" is
// indistinguishable from a missing one.
std::string_view getParam(std::string_view query, std::string_view paramName);

// Writes the page opening and the menu, then resolves the Command code.
int getCommand(std::string_view query);
