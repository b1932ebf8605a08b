#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using kelo::text::append_hex;
using kelo::text::split_lines;
using kelo::text::split_on_char;
using kelo::text::split_words;
using kelo::text::take_chars;
using Pieces = std::vector<std::string_view>;

namespace {

TEST(SplitLines, Cases) {
  struct Case {
    std::string in;
    Pieces out;
  } cases[] = {
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\rb\r", {"a\rb\r"}},
      {"", {}},
      {"only", {"only"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.out) << c.in;
}

TEST(SplitOnChar, KeepsEmptyPieces) {
  EXPECT_EQ(split_on_char("a..b.", U'.'), (Pieces{"a", "", "b", ""}));
  EXPECT_EQ(split_on_char("", U'.'), (Pieces{""}));
  EXPECT_EQ(split_on_char(".x", U'.'), (Pieces{"", "x"}));
  EXPECT_EQ(split_on_char("c1\tc2", U'\t'), (Pieces{"c1", "c2"}));
  EXPECT_EQ(split_on_char("a→b", U'→'), (Pieces{"a", "b"}));
}

TEST(SplitWords, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(split_words("  a\t\tb   c  "), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(split_words("x\u3000y\u00a0z\u2028w"), (Pieces{"x", "y", "z", "w"}));
  EXPECT_EQ(split_words("zero\u200bwidth \ufeffbom"), (Pieces{"zero\u200bwidth", "\ufeffbom"}));
  EXPECT_TRUE(split_words("").empty());
  EXPECT_TRUE(split_words(" \t\n\u3000").empty());
}

TEST(WordCursor, TakesMethodAndPathFromARequestLine) {
  kelo::text::WordCursor cursor("GET /callback?code=1 HTTP/1.1\r\n");
  std::string_view w;
  ASSERT_TRUE(cursor.next_word(w));
  EXPECT_EQ(w, "GET");
  ASSERT_TRUE(cursor.next_word(w));
  EXPECT_EQ(w, "/callback?code=1");
  ASSERT_TRUE(cursor.next_word(w));
  EXPECT_EQ(w, "HTTP/1.1");
  EXPECT_FALSE(cursor.next_word(w));
}

TEST(TakeChars, CountsCharactersNotBytes) {
  std::string text = "a\u00e9b\U0001F600c";  // 1 + 2 + 1 + 4 + 1 bytes
  EXPECT_EQ(take_chars(text, 3), "a\u00e9b");
  EXPECT_EQ(take_chars(text, 3).size(), 4u);
  EXPECT_EQ(take_chars(text, 4), "a\u00e9b\U0001F600");
  EXPECT_EQ(take_chars(text, 100), text);
  EXPECT_EQ(take_chars(text, 0), "");
  EXPECT_EQ(kelo::text::char_count(text), 5u);
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t a b \r\n", "a b"},
      {"\u00a0\u3000x\u2003", "x"},
      {"   ", ""},
      {"", ""},
      {"\u00e9", "\u00e9"},         // a character ending in a continuation byte is not white space
      {"x\xa0", "x\xa0"},           // a stray byte is not U+00A0
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kelo::text::trim(in), out) << in;
}

TEST(AppendHex, LowerCaseTwoDigitsPerByte) {
  std::string out = "id:";
  std::vector<std::uint8_t> bytes{0, 15, 255, 10};
  append_hex(bytes, out);
  EXPECT_EQ(out, "id:000fff0a");
  append_hex({}, out);
  EXPECT_EQ(out, "id:000fff0a");
}

TEST(AppendBytes, AppendsBehindExistingContent) {
  std::vector<std::uint8_t> buf{1, 2};
  std::vector<std::uint8_t> more(1000, 7);
  kelo::text::append_bytes(buf, more);
  ASSERT_EQ(buf.size(), 1002u);
  EXPECT_EQ(buf[1], 2);
  EXPECT_EQ(buf[1001], 7);
}

TEST(Utf8, ValidityAndLenientDecoding) {
  EXPECT_TRUE(kelo::text::is_valid_utf8("plain \u00e9 \U0001F600 \ufffd"));
  EXPECT_FALSE(kelo::text::is_valid_utf8("\xff"));
  EXPECT_FALSE(kelo::text::is_valid_utf8("\xc3"));          // cut short
  EXPECT_FALSE(kelo::text::is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(kelo::text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(take_chars("\xff\xfe" "ab", 3), "\xff\xfe" "a") << "a bad byte counts as one character";
}

}  // namespace

#include <rapidcheck/gtest.h>

namespace {

// The cut steps over characters exactly as the decoder reads them, whatever
// the bytes: well-formed, overlong, surrogates, truncated or stray.
std::string take_chars_by_decoding(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < n; ++count) kelo::text::decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

RC_GTEST_PROP(TakeChars, StepsLikeTheDecoder, ()) {
  // Bytes weighted towards lead and continuation bytes and the edge leads.
  const auto byte = rc::gen::oneOf(rc::gen::arbitrary<char>(),
                                   rc::gen::element<char>('\x80', '\x8f', '\x90', '\x9f', '\xa0', '\xbf', '\xc0',
                                                          '\xc1', '\xc2', '\xdf', '\xe0', '\xed', '\xef', '\xf0',
                                                          '\xf4', '\xf5', 'a'));
  const auto text = *rc::gen::container<std::string>(byte);
  const auto n = *rc::gen::inRange<std::size_t>(0, text.size() + 2);
  RC_ASSERT(take_chars(text, n) == take_chars_by_decoding(text, n));
}

// Well-formed means every character decodes from its whole sequence: a
// U+FFFD that stands for a bad byte takes one byte, a real one three.
bool valid_by_decoding(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t before = pos;
    if (kelo::text::decode_utf8(text, pos) == 0xFFFD && pos - before != 3) return false;
  }
  return true;
}

// Mostly well-formed text, the edge characters of each length among it, with
// now and then a bad byte: the cut of well-formed text takes its quick road,
// and one bad byte anywhere before the cut must send it back to stepping.
RC_GTEST_PROP(TakeChars, WellFormedTextWithStrayBytesStepsLikeTheDecoder, ()) {
  const auto piece = rc::gen::oneOf(
      rc::gen::element<std::string>("a", "\u0080", "\u07ff", "\u0800", "\ud7ff", "\ue000", "\uffff", "\U00010000",
                                    "\U0010ffff", "\ufffd", "\u00e9", "\u20ac", "\U0001d11e"),
      rc::gen::element<std::string>("\x80", "\xbf", "\xc0", "\xc3", "\xe0\x80", "\xed\xa0\x80", "\xf4\x90", "\xff"));
  const auto pieces = *rc::gen::container<std::vector<std::string>>(
      rc::gen::weightedOneOf<std::string>({{12, rc::gen::elementOf(std::vector<std::string>{"a", "\u00e9", "\u20ac",
                                                                                          "\U0001d11e"})},
                                           {3, piece}}));
  std::string text;
  for (const auto& p : pieces) text += p;
  const auto n = *rc::gen::inRange<std::size_t>(0, text.size() + 2);
  RC_ASSERT(take_chars(text, n) == take_chars_by_decoding(text, n));
  RC_ASSERT(kelo::text::is_valid_utf8(text) == valid_by_decoding(text));
}

}  // namespace

namespace {

// What reaches a log line from outside stays on its line and inside its quotes.
TEST(LogSafe, EscapesBreaksQuotesAndControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"auth-1_ok/x", "auth-1_ok/x"},
      {"a'\r\nINFO forged", "a\\'\\r\\nINFO forged"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0tab\t", 8), "nul\\0tab\\t"},
      {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
      {"next\u0085line\u2028sep\u2029", "next\\u{85}line\\u{2028}sep\\u{2029}"},
      {"caf\u00e9 \xff", "caf\u00e9 \uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(kelo::text::log_safe(c.in), c.out) << c.in;
  // Only the quotes asked for are escaped.
  EXPECT_EQ(kelo::text::escape_text("'\"\n", "\""), "'\\\"\\n");
}

}  // namespace
