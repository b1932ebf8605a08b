#pragma once
// Text and list utilities over UTF-8. A character is one Unicode scalar value;
// white space is the Unicode White_Space property.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::text {

// Lines without their LF (and a CR right before it); a final line ending adds
// no empty line; an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// Every piece between separators, empty ones included; "" gives one empty piece.
std::vector<std::string_view> split_on_char(std::string_view text, char32_t separator);

// The non-empty runs between white space.
std::vector<std::string_view> split_words(std::string_view text);

// Steps through the words of a text one at a time.
class WordCursor {
 public:
  explicit WordCursor(std::string_view text) : text_(text) {}
  // The next word, or an empty view with `false` when the text is used up.
  bool next_word(std::string_view& word);
  std::string_view rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The first `n` characters (never a split character); shorter texts whole.
std::string take_chars(std::string_view text, std::size_t n);

// `text` for an HTML page's body or a quoted attribute: & < > " and ' written
// as entities.
std::string html_escape(std::string_view text);

// The text without the white space around it.
std::string_view trim(std::string_view text);

// Full Unicode lower-casing (root locale); invalid bytes become U+FFFD.
std::string to_lower(std::string_view text);
// The longest prefix of at most `n` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t n);

// The text with backslashes, each character of `quotes` and the control
// characters written as escapes (\n, \r, \t, \0, else \u{1b}; the line and
// paragraph separators U+2028 and U+2029 too), so that it stays on one line
// and cannot close the quotes set around it; invalid bytes become U+FFFD.
std::string escape_text(std::string_view text, std::string_view quotes);
// Text from outside (a callback's id, a name a peer chose) made safe for a log
// line: escaped as above, with both kinds of quote.
inline std::string log_safe(std::string_view text) { return escape_text(text, "\"'"); }

// Number of characters in a UTF-8 text.
std::size_t char_count(std::string_view text);

bool is_white_space(char32_t c);

// Decodes the character at `pos` (advancing it); invalid bytes decode as
// U+FFFD one byte at a time.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view text);
// The bytes as UTF-8, each invalid byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The bytes read in the named character set (any name or alias ICU knows,
// compared loosely: "ISO-8859-1", "latin1", "windows-1252"...) and written as
// UTF-8; undecodable bytes become U+FFFD. An empty or unknown name reads the
// bytes as UTF-8.
std::string decode_charset(std::string_view bytes, std::string_view charset);

void append_bytes(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes);
// Two lower-case hex digits per byte.
void append_hex(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace kelo::text
