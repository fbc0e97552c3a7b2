// Unit tests of the echo escaping and of the response writer.
#include "output.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "written.h"

namespace {

struct EscapeCase {
  const char* rule;
  std::string text;
  std::string expected;
};

// Exactly &, <, > and " are replaced; every other byte goes out unchanged.
const EscapeCase kEscapes[] = {
    {"empty text", "", ""},
    {"plain text", "Abbey Road", "Abbey Road"},
    {"the four characters", "&<>\"", "&amp;&lt;&gt;&quot;"},
    {"a reference is escaped again", "&amp;", "&amp;amp;"},
    {"a tag", "<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
    {"an attribute break-out", "\"><svg onload=x>", "&quot;&gt;&lt;svg onload=x&gt;"},
    {"the single quote stays", "it's", "it's"},
    {"+ and % sequences stay", "a+b%20c%3C", "a+b%20c%3C"},
    {"control characters stay", std::string("\t\r\n\x01\x7f", 5), std::string("\t\r\n\x01\x7f", 5)},
    {"a NUL byte stays", std::string("a\0<", 3), std::string("a\0&lt;", 6)},
    {"bytes above 0x7f stay", "caf\xc3\xa9 \xff\xfe<", "caf\xc3\xa9 \xff\xfe&lt;"},
    {"escapes at both ends", "\"x\"", "&quot;x&quot;"},
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.rule;
}

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, ReplacesTheFourCharacters) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(htmlEscape(c.text), c.expected) << c.rule;
}

// The pages echo through a sink of their own, which copies runs and references
// into the response rather than into memory: the same rules hold there.
TEST_P(EscapeTest, EchoesTheSame) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(written([&] { putEcho("strTitle=", c.text); }), "strTitle=" + c.expected + "<br>")
      << c.rule;
}

INSTANTIATE_TEST_SUITE_P(Echo, EscapeTest, testing::ValuesIn(kEscapes));

// The escaper looks at 16 bytes at a time: each of the four characters is
// found at every place of a block, in the tail behind the last whole block,
// and next to another one in the same or the next block.
TEST(Escape, FindsEachCharacterAtEveryPlace) {
  const std::pair<char, std::string> specials[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}};
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& [c, reference] : specials) {
        std::string text(length, 'x');
        text[at] = c;
        std::string expected = std::string(at, 'x') + reference + std::string(length - at - 1, 'x');
        ASSERT_EQ(htmlEscape(text), expected) << "length " << length << ", at " << at;
        if (at + 1 < length) {
          text[at + 1] = c;
          expected =
              std::string(at, 'x') + reference + reference + std::string(length - at - 2, 'x');
          ASSERT_EQ(htmlEscape(text), expected) << "pair, length " << length << ", at " << at;
        }
      }
    }
  }
}

// An echo line goes out whole however its value is split into runs and
// references: short runs are copied, long ones sent from where they stand.
TEST(Echo, WritesLabelEscapedValueAndBreak) {
  const std::string longRun(5000, 'v');
  const std::string value = "a<" + longRun + "&" + longRun + "\"";
  const std::string out = written([&] { putEcho("strTitle=", value); });
  EXPECT_EQ(out, "strTitle=a&lt;" + longRun + "&amp;" + longRun + "&quot;<br>");
}

// The echo copies runs and references in fixed sizes, a little past their
// ends, and makes room for a block of 16 at its first special character: a
// value of specials close together, runs of every length up to 40 and both,
// goes out whole wherever in the buffer it begins, the buffer's end included.
TEST(Echo, FillsTheBufferAtEveryPlace) {
  std::string value;
  std::string expected;
  const char specials[] = "&<>\"";
  for (int i = 0; value.size() < 3000; ++i) {
    const std::size_t run = i % 5 == 0 ? static_cast<std::size_t>(i % 41) : i % 3;
    value.append(run, 'r');
    expected.append(run, 'r');
    const char c = specials[i % 4];
    value += c;
    expected += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&quot;";
  }
  const std::size_t bufferSize = sizeof(Response::buffer);
  for (std::size_t before = bufferSize - 400; before <= bufferSize; ++before) {
    const std::string filler(before, 'f');
    const std::string out = written([&] {
      put(filler);
      putEcho("=", value);
    });
    ASSERT_EQ(out, filler + "=" + expected + "<br>") << before << " bytes before the echo";
  }
}

// Pieces in order, whatever fills first: the buffer (more than 32 KiB of short
// pieces) or the list of pieces (hundreds of long ones between short ones).
TEST(Writer, KeepsThePiecesInOrder) {
  const std::string longRun(3000, 'L');
  std::string expected;
  const std::string out = written([&] {
    for (int i = 0; i < 20000; ++i) {
      const std::string piece = std::to_string(i) + ";";
      put(piece);
      expected += piece;
    }
    for (int i = 0; i < 600; ++i) {
      putEcho("<", longRun);
      expected += "<" + longRun + "<br>";
    }
  });
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_EQ(out, expected);
}

// Nothing is sent before the response is complete, unless it has filled up.
TEST(Writer, SendsOnceForAShortResponse) {
  int sends = 0;
  Response response{[](void* to, iovec*, int) { ++*static_cast<int*>(to); }, &sends};
  beginResponse(response);
  for (int i = 0; i < 100; ++i)
    put("0123456789");
  EXPECT_EQ(sends, 0);
  endResponse();
  EXPECT_EQ(sends, 1);
}

// A write to a pipe that a signal interrupts returns what it wrote so far:
// the rest is written after it, nothing twice and nothing lost.
TEST(SendToFile, ResumesAfterPartialWrites) {
  struct sigaction interrupt {};
  interrupt.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &previous), 0);  // no SA_RESTART

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i)
    text += std::to_string(i) + ",";
  std::vector<iovec> pieces;
  for (std::size_t at = 0; at < text.size(); at += 1000) {
    pieces.push_back({text.data() + at, std::min<std::size_t>(1000, text.size() - at)});
  }

  std::atomic<bool> done{false};
  std::string received;
  std::thread reader([&] {
    char buffer[1500];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const pthread_t writer = pthread_self();
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::yield();
    }
  });
  int fd = pipeFds[1];
  sendToFile(&fd, pieces.data(), static_cast<int>(pieces.size()));
  done = true;
  interrupter.join();
  close(pipeFds[1]);
  reader.join();
  close(pipeFds[0]);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text);
}

}  // namespace
