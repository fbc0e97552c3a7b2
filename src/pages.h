// Entry pages: the item and the student form, each followed by an echo of its fields.
#pragma once

#include <string_view>

void addItemPage(std::string_view query);
void addStudentPage(std::string_view query);
