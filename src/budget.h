// The memory that html.fcgi's connections may make it hold, all together:
// records in pieces, parameters and their environments, pending pipelined
// input and answers not yet taken. Shared by every loop.
#pragma once

#include <atomic>
#include <cstddef>

class Budget {
 public:
  // The budget HTML_FCGI_MEMORY sets, or by default a quarter of the memory
  // the process may use: the least of its cgroup's limits, its address-space
  // limit and the machine's memory. Ends the program on a wrong setting.
  static std::size_t configured();

  explicit Budget(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  bool full() const { return held() >= limit_; }
  bool over() const { return held() > limit_; }

  // Takes bytes if they fit, all or nothing.
  bool take(std::size_t bytes);
  // Moves what one holder holds from before to now, whatever the budget says.
  void change(std::size_t before, std::size_t now);
  // True, once, when a good deal has been given back since the last time:
  // then is the time to hand the allocator's free memory back to the system.
  bool trimDue();

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> given_{0};  // since the last trimDue()
};
