// Whole responses built from the pages' texts as the tests write them out, for
// queries that are generated rather than written into an expected file.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "page_texts.h"

namespace built {

inline std::string escape(const std::string& value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The item page's response; a field without a value is missing.
inline std::string item(const std::map<std::string, std::optional<std::string>>& fields) {
  std::string notices, echo;
  for (const char* field : {"Title", "Type", "Artist", "Owner", "Price", "Availability"}) {
    if (!fields.count(field) || !fields.at(field)) notices += page::notice;
  }
  for (const auto& [label, field] : page::itemEcho) {
    const auto at = fields.find(field);
    echo += label + (at != fields.end() && at->second ? escape(*at->second) : "") + "<br>";
  }
  return page::header + page::title + page::menu + "4" + page::status[4] + page::itemForm +
         notices + echo + "here <br>";
}

// The student page's response, with the values of the fields given.
inline std::string student(const std::map<std::string, std::string>& fields) {
  std::string echo;
  for (const auto& [label, field] : page::studentEcho) {
    const auto at = fields.find(field);
    echo += label + (at != fields.end() ? escape(at->second) : "") + "<br>";
  }
  return page::header + page::title + page::menu + "5" + page::status[5] + page::studentForm +
         echo + "here <br>";
}

}  // namespace built
