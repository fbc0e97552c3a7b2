// What a piece of the program writes to its response, caught in a string.
#pragma once

#include <memory>
#include <string>

#include "output.h"

inline void appendToString(void* to, iovec* pieces, int count) {
  for (int i = 0; i < count; ++i) {
    static_cast<std::string*>(to)->append(static_cast<const char*>(pieces[i].iov_base),
                                          pieces[i].iov_len);
  }
}

// Runs write with a response of its own and returns what reached the response.
template <typename Write>
std::string written(Write write) {
  std::string out;
  const auto response = std::make_unique<Response>(appendToString, &out);
  beginResponse(*response);
  write();
  endResponse();
  return out;
}
