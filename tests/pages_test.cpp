// Unit tests of the echo escaping.
#include "pages.h"

#include <gtest/gtest.h>

namespace {

// Runs htmlEscape over a table of inputs and compares each result byte for byte with the expected
// string. Each row of the table becomes a test of its own, and its rule is added to the message
// when the comparison fails.
struct EscapeCase {
  const char* rule;
  // A std::string with an explicit length can carry a NUL byte: the row built from "a\0<" with
  // length 3 keeps all three bytes, where a plain literal would stop after the a.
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

// GoogleTest picks this overload up by argument-dependent lookup, so a failing case shows its rule
// instead of a dump of the struct's bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.rule;
}

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, ReplacesTheFourCharacters) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(htmlEscape(c.text), c.expected) << c.rule;
}

INSTANTIATE_TEST_SUITE_P(Echo, EscapeTest, testing::ValuesIn(kEscapes));

}  // namespace
