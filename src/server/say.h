// The lines html.fcgi writes on standard error while it runs. Each kind is
// said at most once a second for all loops, and without waiting: a reader of
// standard error that stops (a terminal held by Ctrl-S, a pipe nobody
// drains, a journal that lags) holds up no loop, and a line it cannot take
// at once is dropped. The status keeps the counts of what happened.
#pragma once

#include <atomic>
#include <cstddef>

// One kind of line: "html.fcgi: what", or "html.fcgi: what: why".
class Said {
 public:
  explicit constexpr Said(const char* what) noexcept : what_(what) {}
  Said(const Said&) = delete;
  Said& operator=(const Said&) = delete;

  // Says it unless it was said less than a second ago. It allocates
  // nothing: it may be what is said when memory has run out.
  void say(const char* why = nullptr);

 private:
  const char* what_;
  std::atomic<long> last_{-1};  // the second it was last said in
};

// Readies standard error for lines that must not wait, once, before the
// loops run.
void prepareStandardError();

// Writes to standard error what it takes at once, and says how much that
// was: 0 when it takes nothing now, or is gone.
std::size_t writeStandardError(const char* bytes, std::size_t size);
