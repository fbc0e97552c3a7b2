// Fuzzes getParam against a deliberately plain reading of the query grammar.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lookup_model.h"
#include "request.h"

// The input is a name, a NUL byte and a query; without a NUL the first byte
// tells how many of the following bytes are the name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string name, query;
  const std::size_t nul = input.find('\0');
  if (nul != std::string::npos) {
    name = input.substr(0, nul);
    query = input.substr(nul + 1);
  } else if (!input.empty()) {
    const std::size_t length = std::min<std::size_t>(static_cast<uint8_t>(input[0]) % 16, size - 1);
    name = input.substr(1, length);
    query = input.substr(1 + length);
  }
  if (getParam(query, name) != modelLookup(query, name)) {
    std::abort();
  }
  return 0;
}
