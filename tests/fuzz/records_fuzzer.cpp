// Fuzzes html.fcgi's record layer over raw record streams, read in pieces of
// the sizes the first byte picks, as a connection's reads would bring them:
// every request found complete has a well-formed environment, every reply
// the layer writes itself is whole records, and the STDOUT records written
// for the rest of the input carry exactly its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "records.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// Checks that out is whole records of version 1 and returns the content of
// its STDOUT records.
std::string checkRecords(std::string_view out) {
  std::string stdoutContent;
  while (!out.empty()) {
    check(out.size() >= 8 && out[0] == 1);
    const std::size_t size =
        static_cast<unsigned char>(out[4]) << 8 | static_cast<unsigned char>(out[5]);
    const std::size_t total = 8 + size + static_cast<unsigned char>(out[6]);
    check(out.size() >= total);
    if (out[1] == 6) stdoutContent.append(out.substr(8, size));
    out.remove_prefix(total);
  }
  return stdoutContent;
}

// The environment ends with a null pointer, and the query is the value of a
// QUERY_STRING in it, as a C string.
void checkRequest(const Request& request) {
  check(request.id != 0);
  check(request.environment != nullptr);
  for (char** variable = request.environment; *variable != nullptr; ++variable)
    check(std::strchr(*variable, '\0') != nullptr);
  if (request.query.data() != nullptr) {
    constexpr std::string_view name = "QUERY_STRING=";
    check(std::string_view(request.query.data() - name.size(), name.size()) == name);
    check(std::strlen(request.query.data()) == request.query.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // An odd first byte reads under a small budget, so that refusals and
  // records that cannot be held are fuzzed too; whatever happens, the budget
  // holds no more than its limit, and all of it comes back.
  Budget budget(data[0] % 2 != 0 ? 4096 : std::size_t{1} << 30);
  // Each piece is read as a turn reads it, into the room a loop gives a
  // turn's replies, which they must not pass.
  std::string replies;
  std::string room(records::repliesBound + 1, '\x7f');
  {
    Share share(budget, 1024);
    records::Reader reader(share);
    bool closed = false;
    for (std::string_view rest = input; !rest.empty() && !closed;) {
      std::string_view bytes = rest.substr(0, piece);
      rest.remove_prefix(bytes.size());
      Out out{room.data(), room.data() + records::repliesBound};
      const auto turnEnds = [&] {
        check(out.at <= room.data() + records::repliesBound && room.back() == '\x7f');
        replies.append(room.data(), static_cast<std::size_t>(out.at - room.data()));
        out.at = room.data();
      };
      while (!closed) {
        const Next next = reader.read(bytes, out);
        check(budget.held() <= budget.limit());
        if (next == Next::Close) closed = true;
        if (next == Next::Ended) {
          closed = !reader.request().keep;
          continue;
        }
        if (next != Next::Answer) break;
        checkRequest(reader.request());
        reader.answered();
        turnEnds();
      }
      turnEnds();
      check(closed || bytes.empty());
    }
  }
  check(budget.held() == 0);
  check(budget.peak() <= budget.limit());
  checkRecords(replies);

  // The input as an answer's content, in pieces of the same sizes.
  iovec pieces[64];
  int count = 0;
  for (std::string_view rest = input; !rest.empty() && count < 64; ++count) {
    const std::size_t part = std::min(rest.size(), piece * (1 + count % 3) * 97);
    pieces[count] = {const_cast<char*>(rest.data()), part};
    rest.remove_prefix(part);
  }
  std::size_t total = 0;
  for (int i = 0; i < count; ++i)
    total += pieces[i].iov_len;
  std::string sent(records::answerBound(total), '\0');
  Out out{sent.data(), sent.data() + sent.size()};
  records::appendStdout(out, 1, pieces, count);
  records::appendEnd(out, 1);
  check(out.at <= sent.data() + sent.size());
  sent.resize(static_cast<std::size_t>(out.at - sent.data()));
  check(checkRecords(sent) == input.substr(0, total));
  return 0;
}
