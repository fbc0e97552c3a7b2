// The response writer, the notice, the echo and the escaper that the echo shares.
#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

thread_local Response* current = nullptr;

// Runs of a value this long are referenced, not copied: they stay in the
// query's memory until the response is sent.
constexpr std::size_t longPiece = 2048;

void sendGathered(Response& r) {
  if (r.count > 0) {
    r.send(r.to, r.pieces, r.count);
  }
  r.count = 0;
  r.used = 0;
}

bool full(const Response& r) {
  return r.count == static_cast<int>(std::size(r.pieces));
}

// Makes room for size bytes (at most the buffer's size) at the end of the
// buffer and returns where they begin, with the last piece ending there, so
// that grow() adds them to it.
inline char* room(Response& r, std::size_t size) {
  if (size > sizeof r.buffer - r.used) {
    sendGathered(r);
  }
  char* const at = r.buffer + r.used;
  const iovec* last = r.count > 0 ? &r.pieces[r.count - 1] : nullptr;
  if (last == nullptr || static_cast<char*>(last->iov_base) + last->iov_len != at) {
    if (full(r)) {
      sendGathered(r);
      return room(r, size);
    }
    r.pieces[r.count++] = {at, 0};
  }
  return at;
}

inline void grow(Response& r, std::size_t size) {
  r.used += size;
  r.pieces[r.count - 1].iov_len += size;
}

void copy(Response& r, const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t part = std::min(size, sizeof r.buffer);
    std::memcpy(room(r, part), data, part);
    grow(r, part);
    data += part;
    size -= part;
  }
}

void refer(Response& r, const char* data, std::size_t size) {
  if (full(r)) {
    sendGathered(r);
  }
  r.pieces[r.count++] = {const_cast<char*>(data), size};
}

// A character's reference and its length in eight bytes, copied as one word.
struct Reference {
  char text[7];
  unsigned char size;
};

// The references of the four characters, by the character's low six bits.
constexpr std::array<Reference, 64> references = [] {
  std::array<Reference, 64> table{};
  table['&'] = {"&amp;", 5};
  table['<'] = {"&lt;", 4};
  table['>'] = {"&gt;", 4};
  table['"'] = {"&quot;", 6};
  return table;
}();

inline bool isSpecial(char c) {
  return c == '&' || c == '<' || c == '>' || c == '"';
}

// 16 bytes at a time: GCC and Clang compile these vectors to SSE2 on x86-64,
// to NEON on ARM, and to plain words elsewhere.
using Block = unsigned char __attribute__((vector_size(16)));

// Which of the 16 bytes at text are one of the four: 0xff for each that is, 0
// for the others.
inline Block find(const char* text) {
  Block block;
  std::memcpy(&block, text, sizeof block);
  return (block == '&') | (block == '<') | (block == '>') | (block == '"');
}

#ifndef __SSE2__
// found as two words, the first eight bytes in the first.
struct Words {
  std::uint64_t low, high;
};
inline Words words(Block found) {
  Words w;
  std::memcpy(&w, &found, sizeof w);
  return w;
}
#endif

// The bytes that found marks as the bits of a mask, the first byte lowest.
// SSE2 has an instruction for it; elsewhere one multiplication a word gathers
// its eight marks into eight bits.
inline unsigned mask(Block found) {
#ifdef __SSE2__
  using Chars = char __attribute__((vector_size(16)));
  Chars chars;
  std::memcpy(&chars, &found, sizeof chars);
  return static_cast<unsigned>(__builtin_ia32_pmovmskb128(chars));
#else
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr std::uint64_t bits = 0x8040201008040201;
#else
  constexpr std::uint64_t bits = 0x0102040810204080;
#endif
  const auto gather = [](std::uint64_t word) {
    return static_cast<unsigned>(((word & bits) * 0x0101010101010101) >> 56);
  };
  const Words w = words(found);
  return gather(w.low) | gather(w.high) << 8;
#endif
}

inline bool none(Block found) {
#ifdef __SSE2__
  return mask(found) == 0;
#else
  const Words w = words(found);
  return (w.low | w.high) == 0;
#endif
}

// Hands sink the runs of text between the four characters, as begin and end
// within text, and the reference of each of the four in its place; a text with
// nothing to escape is one run. Up to its last 32 bytes, text goes in blocks
// of 16: in a block that holds any of the four, the first of them goes to
// sink.special() with the run before it (empty where two of the four stand
// together), and the others to sink.near() with theirs, which are shorter than
// 16 bytes; each with at least 16 bytes of text readable from the run's begin.
// After that, sink.run() gets the runs that are not empty and sink.reference()
// the references.
template <typename Sink>
void escape(std::string_view text, Sink& sink) {
  const char* const end = text.data() + text.size();
  const char* from = text.data();
  const char* block = text.data();
  const auto referenceAt = [](const char* at) -> const Reference& {
    return references[static_cast<unsigned char>(*at) & 63];
  };
  while (end - block >= 32) {
    // Most values have nothing to escape: 64 bytes of them take one test.
    while (end - block >= 64 + 32 &&
           none(find(block) | find(block + 16) | find(block + 32) | find(block + 48))) {
      block += 64;
    }
    // Then 16 bytes at a time, for as long as each holds one of the four.
    for (; end - block >= 32; block += 16) {
      const Block found = find(block);
      if (none(found)) {
        block += 16;
        break;
      }
      unsigned marks = mask(found);
      const char* at = block + __builtin_ctz(marks);
      sink.special(from, at, referenceAt(at));
      from = at + 1;
      for (marks &= marks - 1; marks != 0; marks &= marks - 1) {
        at = block + __builtin_ctz(marks);
        sink.near(from, at, referenceAt(at));
        from = at + 1;
      }
    }
  }
  for (; block < end; ++block) {
    if (isSpecial(*block)) {
      if (block > from) sink.run(from, block);
      sink.reference(referenceAt(block));
      from = block + 1;
    }
  }
  if (end > from) sink.run(from, end);
}

// The echo's cursor: out is where the escaped value goes on in the buffer,
// beyond what r already counts. settle() adds what went through it to r.
void settle(Response& r, const char* out) {
  grow(r, static_cast<std::size_t>(out - (r.buffer + r.used)));
}

// Returns where size bytes (at most the buffer's size) can go through the cursor.
char* reserve(Response& r, char* out, std::size_t size) {
  if (static_cast<std::size_t>(r.buffer + sizeof r.buffer - out) < size) {
    settle(r, out);
    sendGathered(r);
    out = room(r, 0);
  }
  return out;
}

// A run of the echoed value, and where the cursor stands after it. A long
// run goes out from where it stands.
[[gnu::noinline]] char* putRun(Response& r, char* out, const char* begin, const char* end) {
  const auto size = static_cast<std::size_t>(end - begin);
  if (size >= longPiece) {
    settle(r, out);
    refer(r, begin, size);
    return room(r, 0);
  }
  out = reserve(r, out, size);
  std::memcpy(out, begin, size);
  return out + size;
}

[[gnu::noinline]] char* putReference(Response& r, char* out, const Reference& reference) {
  out = reserve(r, out, sizeof reference);
  std::memcpy(out, &reference, sizeof reference);
  return out + reference.size;
}

// The escaped value as the echo writes it into a response. Most often a
// special character comes with a short run before it: both are copied in
// fixed sizes, which compile to a few moves, reading and writing a little
// past their ends where that stays inside the value and the buffer. Room for
// a whole block is made at its first special character, so that the others
// take no test. The rest goes out of line, so that this case keeps its values
// in registers.
class EchoSink {
 public:
  explicit EchoSink(Response& r) : r_(r), out_(room(r, 0)) {}
  ~EchoSink() { settle(r_, out_); }
  EchoSink(const EchoSink&) = delete;
  EchoSink& operator=(const EchoSink&) = delete;

  void run(const char* begin, const char* end) { out_ = putRun(r_, out_, begin, end); }
  void reference(const Reference& reference) { out_ = putReference(r_, out_, reference); }

  void special(const char* begin, const char* at, const Reference& reference) {
    if (at - begin > 16 || out_ > blockLimit_) {
      run(begin, at);
      this->reference(reference);
      out_ = reserve(r_, out_, blockRoom);
      return;
    }
    near(begin, at, reference);
  }

  void near(const char* begin, const char* at, const Reference& reference) {
    std::memcpy(out_, begin, 16);
    out_ += at - begin;
    std::memcpy(out_, &reference, sizeof reference);
    out_ += reference.size;
  }

 private:
  // The most that a block adds through special() and near(): a run of 16
  // bytes before it, a reference of six bytes for each of its 16, and the 24
  // bytes that the last copies write past the cursor.
  static constexpr std::size_t blockRoom = 16 + 16 * 6 + 24;

  Response& r_;
  char* out_;
  // Up to here a block fits in the buffer.
  const char* const blockLimit_ = r_.buffer + sizeof r_.buffer - blockRoom;
};

// The escaped text as htmlEscape writes it into memory.
struct MemorySink {
  char* out;
  void run(const char* begin, const char* end) {
    std::memcpy(out, begin, static_cast<std::size_t>(end - begin));
    out += end - begin;
  }
  void reference(const Reference& reference) {
    std::memcpy(out, reference.text, reference.size);
    out += reference.size;
  }
  void special(const char* begin, const char* at, const Reference& reference) {
    run(begin, at);
    this->reference(reference);
  }
  void near(const char* begin, const char* at, const Reference& reference) {
    special(begin, at, reference);
  }
};

}  // namespace

void beginResponse(Response& response) {
  response.count = 0;
  response.used = 0;
  current = &response;
}

void endResponse() {
  sendGathered(*current);
  current = nullptr;
}

void put(std::string_view text) {
  copy(*current, text.data(), text.size());
}

void putParamNotFound() {
  put("Param not found ");
  put("<br>");
}

void putEcho(std::string_view label, std::string_view value) {
  Response& r = *current;
  copy(r, label.data(), label.size());
  {
    EchoSink sink(r);
    escape(value, sink);
  }
  copy(r, "<br>", 4);
}

char* htmlEscape(std::string_view text, char* out) {
  MemorySink sink{out};
  escape(text, sink);
  return sink.out;
}

void sendToFile(void* to, iovec* pieces, int count) {
  const int fd = *static_cast<const int*>(to);
  while (count > 0) {
    const ssize_t written = writev(fd, pieces, std::min(count, IOV_MAX));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    // Skips what went out and resumes inside the first piece that did not.
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
}
