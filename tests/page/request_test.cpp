// Unit tests of the parameter lookup and of command resolution.
#include "request.h"

#include "lookup_model.h"
#include "page_texts.h"
#include "written.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// One row of the grammar table. The fields are C strings, so a query or name in this table cannot
// hold a NUL byte.
struct LookupCase {
  // States the grammar rule the row pins down, and doubles as its printed name and failure
  // message.
  const char* rule;
  const char* query;
  const char* name;
  // "-1" stands both for a failed lookup and for a stored value of -1, so a row cannot tell the
  // two apart.
  const char* expected;
};

// The lookup grammar: a name runs to the next "=" across any "&", a value to
// the next "&"; a read that begins with nothing left fails and gives "-1".
const LookupCase kLookups[] = {
    {"an empty query has no pairs", "", "a", "-1"},
    {"a single pair", "a=1", "a", "1"},
    {"a later pair is found", "a=1&b=2&c=3", "c", "3"},
    {"the first of two pairs with one name counts", "a=1&a=2", "a", "1"},
    {"a trailing & ends the value", "a=1&", "a", "1"},
    {"nothing behind a trailing & is no pair", "a=1&", "b", "-1"},
    {"a last pair with an empty value is no pair", "x=", "x", "-1"},
    {"a last pair with an empty value after others is no pair", "a=1&x=", "x", "-1"},
    {"an empty value in the middle is found empty", "x=&y=1", "x", ""},
    {"the pair after an empty value", "x=&y=1", "y", "1"},
    {"a last piece without = is no pair", "a=1&b", "b", "-1"},
    {"the pair before a last piece without =", "a=1&b", "a", "1"},
    {"a piece without = merges into the next name", "abc&x=1", "abc&x", "1"},
    {"the merged front piece is no name of its own", "abc&x=1", "abc", "-1"},
    {"the merged back piece is no name of its own", "abc&x=1", "x", "-1"},
    {"reading is back in step after a merged pair", "abc&x=1&y=2", "y", "2"},
    {"&& puts an & in front of the next name", "x=1&&y=2", "y", "-1"},
    {"&& name with its leading &", "x=1&&y=2", "&y", "2"},
    {"= inside a value belongs to it", "a=b=c&d=1", "a", "b=c"},
    {"the pair after a value holding =", "a=b=c&d=1", "d", "1"},
    {"the empty name is an ordinary name", "=5&a=1", "", "5"},
    {"the pair after an empty name", "=5&a=1", "a", "1"},
    {"names differ in letter case", "Command=AddItem", "command", "-1"},
    {"a value -1 reads as missing", "Price=-1", "Price", "-1"},
    {"+ and % sequences stay as they are", "Artist=a+b%26c", "Artist", "a+b%26c"},
    {"an encoded name does not match its decoded form", "Ti%74le=x", "Title", "-1"},
    {"a leading blank is part of the name", " a=1", "a", "-1"},
    {"a leading blank is part of the value", "a= 1", "a", " 1"},
    {"a name ending at the end of the query is no pair", "abc", "abc", "-1"},
    {"a name and = at the very end is no pair", "a=1&abc=", "abc", "-1"},
    {"a value runs to the end of the query", "a=1&b=22", "b", "22"},
    {"a lone = is no pair", "=", "", "-1"},
    {"control characters are ordinary", "a=\t\x01\x7f&b=2", "a", "\t\x01\x7f"},
    {"bytes above 0x7f are ordinary", "n\xc3\xa9=\xff", "n\xc3\xa9", "\xff"},
    {"a name is compared whole, not as a prefix", "commandX=1&command=2", "command", "2"},
    {"a name is compared whole, not as a suffix", "xcommand=1&command=2", "command", "2"},
    {"a name= inside a value is not a pair", "a=command=Quit", "command", "-1"},
    {"the empty name in an empty query", "", "", "-1"},
    {"the empty name without a pair for it", "a", "", "-1"},
    {"a name holding = matches nothing", "a=b=c", "a=b", "-1"},
    {"a name holding & matches a merged name", "x&y=1", "x&y", "1"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LookupCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const LookupCase& c, std::ostream* os) {
  *os << c.rule;
}

class LookupTest : public testing::TestWithParam<LookupCase> {};

// The expected values are written by hand, independent of modelLookup. In "x=1&&y=2" the value of
// x stops at the first &, so the next name starts at the second one and reads "&y": looking up "y"
// gives "-1" and "&y" gives "2". In "x=&y=1" the value read still has "&y=1" ahead of it and
// succeeds empty, while in "x=" nothing is left and it fails.
TEST_P(LookupTest, FindsTheFirstCompletePair) {
  const LookupCase& c = GetParam();
  EXPECT_EQ(getParam(c.query, c.name), c.expected) << c.rule;
}

// The tests are numbered by their place in the table, so a row inserted in the middle shifts the
// numbers of those behind it.
INSTANTIATE_TEST_SUITE_P(Grammar, LookupTest, testing::ValuesIn(kLookups));

// Random queries over the characters that matter, looked up for every name
// they could hold, agree with the pair-by-pair reading.
TEST(Lookup, AgreesWithReadingPairByPair) {
  // The seed is fixed and the standard defines the generator's output, so each run tries the same
  // queries. Plain % keeps that true across standard libraries, which a distribution object would
  // not.
  std::mt19937 random(20261220);
  // A braced list rather than a string literal: there is no closing NUL, so sizeof counts exactly
  // the six characters to draw from.
  const char alphabet[] = {'a', 'b', '=', '&', '-', '1'};
  // Besides plain names, this holds the empty one, those that arise when a piece without = merges
  // ("a&b") or && occurs ("&a"), and the text of the failure result.
  const std::vector<std::string> names = {"", "a", "b", "ab", "a&b", "&a", "ba", "aa", "-1"};
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 11, so the empty query is drawn too; the blanks are all overwritten
    // below.
    std::string query(random() % 12, ' ');
    for (char& c : query)
      c = alphabet[random() % sizeof alphabet];
    for (const std::string& name : names) {
      ASSERT_EQ(getParam(query, name), modelLookup(query, name))
          << "query \"" << query << "\", name \"" << name << "\"";
    }
  }
}

// The lookup reads a long query once; 25,000 pairs before the wanted one.
TEST(Lookup, FindsAPairBehindManyOthers) {
  // The filler comes to 100,000 bytes, all of it ahead of the wanted pair.
  std::string query;
  for (int i = 0; i < 25000; ++i)
    query += "a=1&";
  query += "wanted=yes";
  EXPECT_EQ(getParam(query, "wanted"), "yes");
  // A missing name has to be carried past the last pair as well.
  EXPECT_EQ(getParam(query, "missing"), "-1");
}

const std::string& kMenu = page::menu;
const std::string& kNotice = page::notice;

// What getCommand writes and returns for one query.
struct Resolution {
  int code;
  std::string output;
};

// Runs getCommand with its output collected, so that a test can compare the code and the text
// together.
Resolution resolve(const std::string& query) {
  // No row expects -1, so a code that was never set cannot pass for a real one.
  int code = -1;
  std::string output = written([&] { code = getCommand(query); });
  // The call has to finish in a statement of its own: a braced list is evaluated left to right, so
  // with the call placed inside it, code would be read while still -1.
  return {code, std::move(output)};
}

struct CommandCase {
  const char* rule;
  const char* query;
  int code;
  // Kept apart from the code because InvalidOption comes both ways: "command=Submit" lacks a name
  // and gives the notice, "command=x&name=Other" has an unknown one and does not.
  bool notice;
};

// The rows follow two lookups. A missing command gives the notice at once, a keyword settles the
// code, and only another value leads on to name. So "command=&name=SubmitItem" finds an empty
// command and goes on to SubmittingItem, while "command=" alone fails the lookup and counts as
// missing.
const CommandCase kCommands[] = {
    {"an empty query lacks command", "", InvalidOption, true},
    {"menu line 1", "command=PrintAllStudents", PrintAllStudents, false},
    {"menu line 2", "command=PrintAllItems", PrintAllItems, false},
    {"menu line 3", "command=PrintOneStudent", PrintOneStudent, false},
    {"menu line 4", "command=AddItem", AddItem, false},
    {"menu line 5", "command=AddStudent", AddStudent, false},
    {"menu line 6", "command=DeleteStudent", DeleteStudent, false},
    {"menu line 7", "command=SortStudents", SortStudents, false},
    {"menu line 8", "command=SortItems", SortItems, false},
    {"menu line 9", "command=Quit", Quit, false},
    {"a keyword decides and name is not read", "command=AddItem&name=SubmitItem", AddItem, false},
    {"an unknown command with name SubmitStudent", "command=Submit&name=SubmitStudent",
     SubmittingStudent, false},
    {"name and command in either order", "name=SubmitItem&command=Submit", SubmittingItem, false},
    {"name differs in letter case", "command=Submit&name=submitItem", InvalidOption, false},
    {"an unknown command without name", "command=Submit", InvalidOption, true},
    {"name is never read without command", "name=SubmitItem", InvalidOption, true},
    {"a keyword differing in letter case", "command=additem", InvalidOption, true},
    {"a keyword with an extra character", "command=AddItem+", InvalidOption, true},
    {"a keyword written with a % sequence", "command=Add%49tem", InvalidOption, true},
    {"command -1 counts as missing", "command=-1", InvalidOption, true},
    {"command = as the last pair is missing", "command=", InvalidOption, true},
    {"an empty command matches no keyword", "command=&name=SubmitItem", SubmittingItem, false},
    {"the first command counts", "command=AddItem&command=Quit", AddItem, false},
    {"name -1 counts as missing", "command=x&name=-1", InvalidOption, true},
    {"an unknown name gives no notice", "command=x&name=Other", InvalidOption, false},
    {"a submitted item form has no command",
     "Title=x&Type=CD&Artist=&Owner=&Price=&Availability=&submitItem=Submit+Item", InvalidOption,
     true},
    {"a submitted student form has no command", "studentName=x&submitStudent=Submit+Student",
     InvalidOption, true},
    {"a lone & holds no pair", "&", InvalidOption, true},
    {"a lone = holds no pair", "=", InvalidOption, true},
    {"== and && hold no command", "==&&", InvalidOption, true},
    {"command without = is no pair", "command", InvalidOption, true},
    {"&s after the keyword are no part of it", "command=Quit&&&", Quit, false},
    {"a % sequence and a control character", "%00=\x01", InvalidOption, true},
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.rule;
}

class CommandTest : public testing::TestWithParam<CommandCase> {};

// Whatever the query, malformed ones included, the menu block is written first
// and once; the notice, where written, follows it.
TEST_P(CommandTest, ResolvesTheCode) {
  const CommandCase& c = GetParam();
  const Resolution r = resolve(c.query);
  EXPECT_EQ(r.code, c.code) << c.rule;
  // The whole output is compared, so a notice that a row does not expect fails it just as a
  // missing one does.
  EXPECT_EQ(r.output, kMenu + (c.notice ? kNotice : "")) << c.rule;
}

INSTANTIATE_TEST_SUITE_P(Resolution, CommandTest, testing::ValuesIn(kCommands));

}  // namespace
