// The memory that html.fcgi's connections may make it hold, all together,
// and the one rule by which they hold it: a buffer of a connection's grows
// only after the budget has granted its new capacity, all of it or none,
// and gives it back when the state that needed it ends. What is counted, and
// where it is taken:
//   a record in pieces          records::Reader, once its header is in
//   a request's parameters      records::Reader, as each record adds to them
//   their environment           records::Reader, once the parameters end
//   input for the next turn     Connection, when a turn leaves some
//   an answer the loop's own buffer cannot hold, or the socket did not take
//                               Connection, before it is written or kept
// The loops' own fixed buffers (a read's 64 KiB, answers up to 64 KiB) are
// not counted: they are there whatever the peers send.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>

#include "tally.h"

class Budget {
 public:
  // The budget HTML_FCGI_MEMORY sets, or by default a quarter of the memory
  // the process may use: the least of its cgroup's limits, its address-space
  // limit and the machine's memory. Ends the program on a wrong setting.
  static std::size_t configured();

  explicit Budget(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // The most it has held at once since the start, for the status answer.
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

  // Takes bytes if they fit, all or nothing.
  bool take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    raisePeak(held + bytes);
    return true;
  }
  // Counts bytes that are held already, whatever the limit: what the library
  // rounded a granted capacity up to.
  void add(std::size_t bytes) {
    raisePeak(held_.fetch_add(bytes, std::memory_order_relaxed) + bytes);
  }
  void give(std::size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    given_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // True, once, when a good deal has been given back since the last time:
  // then is the time to hand the allocator's free memory back to the system.
  bool trimDue() {
    std::size_t given = given_.load(std::memory_order_relaxed);
    return given >= trimAfter && given_.compare_exchange_strong(given, 0);
  }

 private:
  static constexpr std::size_t trimAfter = std::size_t{1} << 20;

  // Written only when a new peak is reached: the common take reads it alone.
  void raisePeak(std::size_t held) {
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (held > peak && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
  }

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> given_{0};  // since the last trimDue()
  std::atomic<std::size_t> peak_{0};
};

// One loop's share of the budget: it takes from the budget in slices and
// hands out of them, so that the common request, whose parameters are taken
// and given back within its turn, touches nothing that every loop shares.
// What a share keeps unused counts as held: at most two slices, so that the
// slice is small beside the budget when there are many loops. Its loop's
// tally goes with it, to wherever its connections take memory, which is where
// they do what the status counts.
class Share {
 public:
  explicit Share(Budget& budget, std::size_t slice = std::size_t{64} << 10)
      : budget_(budget), slice_(slice) {}
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() {
    if (free_ > 0) budget_.give(free_);
  }

  Tally& tally() { return tally_; }
  const Tally& tally() const { return tally_; }

  bool take(std::size_t bytes) {
    if (bytes <= free_) {
      free_ -= bytes;
      return true;
    }
    const std::size_t more = bytes - free_;
    const std::size_t taken = std::max(more, slice_);
    if (budget_.take(taken)) {
      free_ = free_ + taken - bytes;
      return true;
    }
    if (!budget_.take(more)) return false;
    free_ = 0;
    return true;
  }
  void give(std::size_t bytes) {
    free_ += bytes;
    if (free_ > 2 * slice_) {
      budget_.give(free_ - slice_);
      free_ = slice_;
    }
  }

  // Grows buffer to hold size elements, if the share grants the bytes its new
  // capacity adds: twice the old one or size, whichever is more, but at most
  // limit elements. held counts what buffer holds. All or nothing.
  template <typename Buffer>
  bool grow(Buffer& buffer, std::size_t size, std::size_t limit, std::size_t& held) {
    if (size <= buffer.capacity()) return true;
    const std::size_t before = bytesOf(buffer);
    const std::size_t capacity = std::max(size, std::min(2 * buffer.capacity(), limit));
    const std::size_t after = capacity * sizeof(typename Buffer::value_type);
    if (!take(after - before)) return false;
    try {
      buffer.reserve(capacity);
    } catch (const std::bad_alloc&) {
      give(after - before);
      throw;
    }
    // What the library gave, which it may round.
    const std::size_t got = bytesOf(buffer);
    if (got > after) budget_.add(got - after);
    if (got < after) give(after - got);
    held += got - before;
    return true;
  }

  // Frees buffer and gives back what it held.
  template <typename Buffer>
  void release(Buffer& buffer, std::size_t& held) {
    const std::size_t bytes = bytesOf(buffer);
    Buffer().swap(buffer);
    give(bytes);
    held -= bytes;
  }

  // What buffer holds beside itself: a short string holds none.
  template <typename Buffer>
  static std::size_t bytesOf(const Buffer& buffer) {
    return buffer.capacity() > Buffer().capacity()
               ? buffer.capacity() * sizeof(typename Buffer::value_type)
               : 0;
  }

 private:
  Budget& budget_;
  const std::size_t slice_;
  std::size_t free_ = 0;
  Tally tally_;
};
