// A plain reading of the query grammar, pair by pair from the start, for the
// fuzzers to hold the program's lookup against.
#pragma once

#include <string>

// A name runs to the next "=", a value to the next "&" or the end; a read that
// begins with nothing left fails, and so does the lookup.
inline std::string modelLookup(const std::string& query, const std::string& name) {
  std::size_t pos = 0;
  while (true) {
    if (pos >= query.size()) return "-1";  // the name read fails
    const std::size_t eq = query.find('=', pos);
    const std::string param = query.substr(pos, eq == std::string::npos ? eq : eq - pos);
    pos = eq == std::string::npos ? query.size() : eq + 1;
    if (pos >= query.size()) return "-1";  // the value read fails
    const std::size_t amp = query.find('&', pos);
    const std::string value = query.substr(pos, amp == std::string::npos ? amp : amp - pos);
    pos = amp == std::string::npos ? query.size() : amp + 1;
    if (param == name) return value;
  }
}
