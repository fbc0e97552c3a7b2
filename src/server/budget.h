// The memory that html.fcgi's connections may make it hold, all together,
// and the one way they hold it: a Buffer, whose capacity is exactly what its
// share granted before it was allocated, and which gives it back when it is
// released. What grows, and what happens when the budget cannot grant it:
//   a request's parameters, and the environment made of them
//                               records::Reader; the request is refused
//                               (FCGI_OVERLOADED)
//   the room of an answer       Connection, before the answer is written;
//                               the request is refused
//   a management record's content, pipelined input waiting for its turn,
//   replies to records that the socket has not taken
//                               records::Reader, Connection; the connection
//                               is closed (over_budget)
// An answer is never cut short for the budget: what the socket does not
// take of it stays in the room granted before it was written. Every buffer
// grows with the bytes that came, never with a length a peer announced. The
// loops' own fixed buffers (a read's 64 KiB, answers up to 64 KiB) are not
// counted: they are there whatever the peers send.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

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

  // Takes bytes if they fit beside what is held, all or nothing: what is
  // held never passes the limit.
  bool take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    raisePeak(held + bytes);
    return true;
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

  // Grants bytes, all or nothing.
  bool take(std::size_t bytes) {
    if (bytes <= free_) {
      free_ -= bytes;
      return true;
    }
    const std::size_t more = bytes - free_;
    if (budget_.take(std::max(more, slice_))) {
      free_ = free_ + std::max(more, slice_) - bytes;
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

 private:
  Budget& budget_;
  const std::size_t slice_;
  std::size_t free_ = 0;
  Tally tally_;
};

// A connection's buffer of T, in memory its share granted: exactly its
// capacity, which changes only through reserve() and grow(), and goes back to
// the share at release() or at its end. Appending never grows it.
template <typename T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>, "moved with realloc");

 public:
  explicit Buffer(Share& share) : share_(share) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // The bytes it holds from its share.
  std::size_t bytes() const { return capacity_ * sizeof(T); }

  // Room for exactly capacity elements, if the share grants what that adds,
  // all of it or none. Throws std::bad_alloc, having given it back, when
  // the allocation fails.
  bool reserve(std::size_t capacity) {
    if (capacity <= capacity_) return true;
    const std::size_t more = (capacity - capacity_) * sizeof(T);
    if (!share_.take(more)) return false;
    reallocate(capacity, more);
    return true;
  }
  // The same for room whose bytes were taken from the share already.
  void reserveTaken(std::size_t capacity) {
    reallocate(capacity, (capacity - capacity_) * sizeof(T));
  }
  // Room for size elements at least: twice the capacity, or size if that is
  // more, but no more than most.
  // When the share does not grant so much, room for size alone.
  bool grow(std::size_t size, std::size_t most) {
    return size <= capacity_ || reserve(std::max(size, std::min(2 * capacity_, most))) ||
           reserve(size);
  }

  // Gives back the room beyond size elements, a page or more of it: what
  // growing by doubling took beyond what came.
  void shrink(std::size_t size) {
    if (size == 0 || (capacity_ - size) * sizeof(T) < 4096) return;
    const std::size_t freed = (capacity_ - size) * sizeof(T);
    void* moved = std::realloc(data_, size * sizeof(T));
    if (moved == nullptr) return;
    data_ = static_cast<T*>(moved);
    capacity_ = size;
    share_.give(freed);
  }

  // Adds count elements, which must fit in its capacity.
  void append(const T* from, std::size_t count) {
    std::memcpy(data_ + size_, from, count * sizeof(T));
    size_ += count;
  }
  void push(const T& value) { data_[size_++] = value; }
  // Says that the first size elements are what it holds, as written by
  // whoever wrote into data().
  void resize(std::size_t size) { size_ = size; }
  void clear() { size_ = 0; }
  // Frees it, and gives back what it held.
  void release() {
    if (data_ == nullptr) return;
    std::free(data_);
    share_.give(bytes());
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  void reallocate(std::size_t capacity, std::size_t taken) {
    void* moved = std::realloc(data_, capacity * sizeof(T));
    if (moved == nullptr) {
      share_.give(taken);
      throw std::bad_alloc();
    }
    data_ = static_cast<T*>(moved);
    capacity_ = capacity;
  }

  Share& share_;
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
