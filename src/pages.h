// Entry pages: the item and the student form, each followed by an echo of its fields.
#pragma once

#include <string>
#include <string_view>

// text with &, <, > and " replaced by their HTML character references.
std::string htmlEscape(std::string_view text);

void addItemPage(std::string_view query);
void addStudentPage(std::string query);
