// What an input of the HTTP fuzzers stands for: a connection's bytes, the
// sizes of the reads that bring them, and how the connection is set up.
// Inputs stay a few KiB, so that libFuzzer mutates them quickly; stretches
// make the long heads that reach the codec's limits out of them.
//
//   byte 0     bit 0: a small budget (byte 1 sets it), bit 1: a peer told
//              the status and the ping, bits 2-3: how many stretches,
//              bits 4-7: how many read sizes
//   byte 1     if the budget is small: 512 bytes times one more than it
//   then       the read sizes, a byte each, taken in turn: below 0xc0 one
//              more than itself (1 to 192 bytes, but no less than a 16384th
//              of the bytes, so that a stretched input is not read in a
//              million turns); below 0xf0, 4 KiB times
//              itself less 0xbf; else up to one of the stretches' ends (its
//              low two bits say which), moved by its next two bits less one
//              (from a byte before to two after). None: 64 KiB, a socket read.
//   then       the stretches, 4 bytes each: where (2 bytes, in the bytes as
//              the stretches before left them), what (bits 0-2: a length
//              among the limits' below, bit 3: the whole line there, bits
//              4-7: else how many bytes there, less one) and a signed byte
//              added to the length. The bytes there are repeated to fill the
//              length, the last copy cut short.
//   the rest   the bytes, stretched
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"

namespace httpinput {

struct Input {
  bool smallBudget = false;
  std::size_t budget = std::size_t{1} << 30;
  bool statusPeer = false;
  std::vector<std::uint8_t> reads;
  std::string bytes;
  std::vector<std::size_t> stretchEnds;  // where each stretch ends in bytes
};

// The lengths a stretch fills, around which its signed byte moves it: the
// codec's limits, and lengths between them.
constexpr std::size_t kHeadRoom = http::maxLine + 2 + http::maxFieldBytes + 2;
constexpr std::size_t kLengths[8] = {16,
                                     1024,
                                     http::maxField,
                                     http::maxFieldBytes / 4,
                                     http::maxFieldBytes,
                                     http::maxLine,
                                     kHeadRoom,
                                     kHeadRoom + kHeadRoom / 2};
// No stretch makes the bytes longer than this.
constexpr std::size_t kMostBytes = 2 * kHeadRoom;

inline Input decode(const std::uint8_t* data, std::size_t size) {
  Input in;
  std::size_t at = 0;
  const auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  const std::uint8_t flags = next();
  in.smallBudget = (flags & 1) != 0;
  in.statusPeer = (flags & 2) != 0;
  const int stretches = (flags >> 2) & 3;
  const int reads = flags >> 4;
  if (in.smallBudget) in.budget = std::size_t{512} * (1 + next());
  for (int i = 0; i < reads; ++i)
    in.reads.push_back(next());
  std::uint8_t spec[3][4] = {};
  for (int i = 0; i < stretches; ++i) {
    for (auto& b : spec[i])
      b = next();
  }
  in.bytes.assign(reinterpret_cast<const char*>(data) + std::min(at, size),
                  size - std::min(at, size));
  for (int i = 0; i < stretches && !in.bytes.empty(); ++i) {
    std::string& s = in.bytes;
    std::size_t from = (std::size_t{spec[i][0]} << 8 | spec[i][1]) % s.size();
    std::size_t to = std::min(s.size(), from + 1 + (spec[i][2] >> 4));
    if ((spec[i][2] & 8) != 0) {
      // The line there, with its line feed.
      const std::size_t feed = from == 0 ? std::string::npos : s.rfind('\n', from - 1);
      from = feed == std::string::npos ? 0 : feed + 1;
      const std::size_t end = s.find('\n', from);
      to = end == std::string::npos ? s.size() : end + 1;
    }
    const auto delta = static_cast<std::int8_t>(spec[i][3]);
    const std::size_t length = static_cast<std::size_t>(
        std::max<long>(0, static_cast<long>(kLengths[spec[i][2] & 7]) + delta));
    if (s.size() - (to - from) + length > kMostBytes) break;
    const std::string piece = s.substr(from, to - from);
    std::string filled;
    filled.reserve(length);
    while (filled.size() < length)
      filled.append(piece, 0, std::min(piece.size(), length - filled.size()));
    s.replace(from, to - from, filled);
    for (std::size_t& end : in.stretchEnds) {
      if (end > from) end = end + length - (to - from);
    }
    in.stretchEnds.push_back(from + length);
  }
  return in;
}

// The reads that bring the bytes, in turn: the size of the next one, for a
// connection that has read at bytes so far.
class Reads {
 public:
  explicit Reads(const Input& in) : in_(in) {}

  std::size_t next(std::size_t at) {
    const std::size_t left = in_.bytes.size() - at;
    if (in_.reads.empty()) return std::min<std::size_t>(left, 64 * 1024);
    const std::uint8_t r = in_.reads[turn_++ % in_.reads.size()];
    std::size_t size = 1;
    if (r < 0xc0) {
      size = std::max<std::size_t>(r + 1u, in_.bytes.size() >> 14);
    } else if (r < 0xf0) {
      size = std::size_t{4096} * (r - 0xbfu);
    } else if (!in_.stretchEnds.empty()) {
      const std::size_t end = in_.stretchEnds[(r & 3) % in_.stretchEnds.size()] + ((r >> 2) & 3);
      size = end > at + 1 ? end - 1 - at : 1;
    }
    return std::min(size, left);
  }

 private:
  const Input& in_;
  std::size_t turn_ = 0;
};

}  // namespace httpinput
