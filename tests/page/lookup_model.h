// The lookup grammar read the plain way, pair by pair from the start, for the
// unit tests and the fuzzers to hold the program's lookup against.
#pragma once

#include <sstream>
#include <string>

// A name is read up to the next "=", a value up to the next "&" or the end; a
// read that begins with nothing left fails, and so does the lookup.
inline std::string modelLookup(const std::string& query, const std::string& name) {
  std::istringstream in(query);
  std::string param, value;
  while (std::getline(in, param, '=') && std::getline(in, value, '&')) {
    if (param == name) return value;
  }
  return "-1";
}
