// The quoting of keys in the debug list lines, case by case.
#include "text_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkora {
namespace {

struct QuoteCase {
  std::string text;
  std::string want;  // without the surrounding quotes
};

TEST(TextEscape, QuotesEachCharacterByItsClass) {
  using namespace std::string_literals;
  const QuoteCase cases[] = {
      {"g1_S1", "g1_S1"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"'", "'"},
      {"\0x"s, "\\0x"},
      {"\t\n\r", "\\t\\n\\r"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      {"\xC2\x85", "\\u{85}"},                             // NEL, a control character
      {" \xC2\xA0\xE3\x80\x80", " \\u{a0}\\u{3000}"},      // space separators other than the space
      {"\xC2\xAD\xE2\x80\x8D", "\\u{ad}\\u{200d}"},        // format characters
      {"e\xCC\x81", "e\\u{301}"},                          // combining acute accent
      {"\xEF\xB8\x8F", "\\u{fe0f}"},                       // variation selector
      {"\xE0\xA6\xBE", "\\u{9be}"},                        // spacing mark with Grapheme_Extend
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}"},  // line and paragraph separators
      {"\xEE\x80\x80\xF3\xB0\x80\x80", "\\u{e000}\\u{f0000}"},  // private use
      {"\xCD\xB8\xF4\x8F\xBF\xBF", "\\u{378}\\u{10ffff}"},      // unassigned
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},  // printable
      {"a\xFF", "a\\u{fffd}"},  // not UTF-8
  };
  for (const QuoteCase& c : cases) {
    std::string out;
    append_quoted(out, c.text);
    EXPECT_EQ(out, "\"" + c.want + "\"") << c.want;
  }
}

TEST(TextEscape, ListsJoinQuotedKeys) {
  std::string empty, two;
  append_quoted_list(empty, {});
  const std::vector<std::string_view> keys = {"a", "b\"c"};
  append_quoted_list(two, keys);
  EXPECT_EQ(empty, "[]");
  EXPECT_EQ(two, "[\"a\", \"b\\\"c\"]");
}

}  // namespace
}  // namespace velkora
