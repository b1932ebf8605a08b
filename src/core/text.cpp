/*
 * Decodes, validates, splits, cuts, trims and escapes UTF-8 text, and brings text of other
 * character sets to UTF-8 through ICU. Code that needs code points steps through the bytes with
 * `decode_utf8`, which takes one byte of a malformed sequence at a time and reports it as U+FFFD,
 * so those loops end on any input. Where only validity or a cut position matters, a table-driven
 * automaton and a lead-byte counter work on the bytes without building code points, and must agree
 * with `decode_utf8` on what is well-formed. The splitting, trimming and `cut_bytes` functions
 * return views into the caller's text, which must outlive them.
 */
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

namespace kelo::text {

// Needs `pos < s.size()`, since the lead byte is read unchecked. Moves `pos` past a whole
// sequence, or past a single byte on any error, so the bytes after a bad lead get their own chance
// to start a character. E2 82 AC gives 2, then 0x82, then 0x20AC; a text ending in E2 82 gives two
// U+FFFD.
char32_t decode_utf8(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length; anything below it is an overlong form. C0 80
  // would decode to 0 and is refused because 0 < 0x80.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // Checked before the loop, so no continuation byte is read past the end.
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

namespace text_detail {
// Declared ahead of its definition further down, where the automaton's table is built.
bool is_whole_utf8(const unsigned char* p, std::size_t n);
}

bool is_valid_utf8(std::string_view s) {
  return text_detail::is_whole_utf8(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Well-formed input is copied unchanged. Otherwise each byte that `decode_utf8` rejects becomes a
// three-byte U+FFFD, so the result can outgrow the reserved size.
std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) append_utf8(out, decode_utf8(bytes, pos));
  return out;
}

namespace text_detail {

// Every unassigned, illegal or irregular sequence becomes U+FFFD (ICU's own
// substitution writes U+001A for some single-byte sets).
void replace_undecodable(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                         UErrorCode* err) {
  // The other reasons ICU calls with (reset, close, clone) tell of the converter's life cycle and
  // carry no bytes to replace.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  static const UChar replacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  // The error code arrives set to the failure being reported; it has to be cleared before this
  // write, or the conversion would stop here.
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace text_detail

// Falls back to `utf8_lossy` whenever ICU can't do the job, so the caller gets UTF-8 text and no
// error, even for an unknown charset name.
std::string decode_charset(std::string_view bytes, std::string_view charset) {
  const std::string name(charset);
  // A name with an embedded NUL would reach ICU cut short by `c_str()` and might select another
  // charset. ICU's name comparison ignores case and punctuation, so "utf8" matches too. The size
  // bound keeps the `int32_t` length below from overflowing.
  if (name.empty() || name.find('\0') != std::string::npos || ucnv_compareNames(name.c_str(), "UTF-8") == 0 ||
      bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return utf8_lossy(bytes);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, text_detail::ConverterClose> converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status) || !converter) return utf8_lossy(bytes);
  // Must be set before the conversion, which uses whichever callback the converter has at that
  // time.
  ucnv_setToUCallBack(converter.get(), text_detail::replace_undecodable, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return utf8_lossy(bytes);
  icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), status);
  if (U_FAILURE(status)) return utf8_lossy(bytes);
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

// Doesn't check `c`: a surrogate or a value above U+10FFFF would be written as ill-formed bytes.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// U+200B and U+FEFF are not in the set, so trimming and word splitting treat them as ordinary
// characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A line feed ends a line rather than separating two, so "a\r\n\nb\n" gives "a", "" and "b", and
// an empty text gives no lines. A carriage return is dropped only directly before a line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// Gives one piece more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty piece. `append_utf8` writes at least one byte, so `sep`
// is never empty and the search moves on each time.
std::vector<std::string_view> split_on_char(std::string_view text, char32_t separator) {
  std::string sep;
  append_utf8(sep, separator);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// `pos_` stays at the end of the word between calls, so each call goes on where the last one
// stopped. Each character is decoded through the trial position `p`, and `pos_` moves only once
// the character is accepted, which leaves the one that ends a run unread.
bool WordCursor::next_word(std::string_view& word) {
  // Skip white space.
  while (pos_ < text_.size()) {
    std::size_t p = pos_;
    if (!is_white_space(decode_utf8(text_, p))) break;
    pos_ = p;
  }
  if (pos_ >= text_.size()) {
    word = {};
    return false;
  }
  std::size_t start = pos_;
  while (pos_ < text_.size()) {
    std::size_t p = pos_;
    if (is_white_space(decode_utf8(text_, p))) break;
    pos_ = p;
  }
  word = text_.substr(start, pos_ - start);
  return true;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  WordCursor cursor(text);
  std::string_view w;
  while (cursor.next_word(w)) words.push_back(w);
  return words;
}

namespace text_detail {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The bytes of the character at `p` as `decode_utf8` steps over it: a whole
// well-formed sequence, else one byte. Only the bounds of the lead byte's
// second byte differ by lead (no overlong forms, no surrogates, nothing past
// U+10FFFF), so no code point needs building. The runner cuts every
// remembered turn with it, under its lock.
std::size_t char_bytes(const unsigned char* p, std::size_t left) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, so they fall through to the one-byte case at the
  // end.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 1;
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t len = 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // The length test comes first: it makes reading `p[1]`, and the bytes in the loop, stay in
  // bounds.
  if (left < len || p[1] < lo || p[1] > hi) return 1;
  for (std::size_t i = 2; i < len; ++i) {
    if (!continuation(p[i])) return 1;
  }
  return len;
}

// UTF-8 well-formedness as a shift-based automaton: the row of a byte holds,
// at the bit offset that is the current state, the offset of the next state.
// States are multiples of 6; an error stays an error.
enum : std::uint8_t { kAccept = 0, kError = 6, kTail1 = 12, kTail2 = 18, kTail3 = 24, kAfterE0 = 30, kAfterED = 36,
                      // Nine states of six bits take 54 bits, so a row fits in one 64-bit word,
                      // and the largest offset, 48, fits in six bits.
                      kAfterF0 = 42, kAfterF4 = 48 };

constexpr std::array<std::uint64_t, 256> make_utf8_rows() {
  std::array<std::uint64_t, 256> rows{};
  constexpr std::uint8_t states[] = {kAccept, kError, kTail1, kTail2, kTail3, kAfterE0, kAfterED, kAfterF0, kAfterF4};
  // Clears the six-bit field before setting it, so a later `put` replaces an earlier one. The loop
  // that fills every field with `kError` must therefore come first; the transitions after it carve
  // out what is allowed.
  auto put = [&rows](unsigned lo, unsigned hi, std::uint8_t from, std::uint8_t to) {
    for (unsigned b = lo; b <= hi; ++b) {
      rows[b] = (rows[b] & ~(std::uint64_t{63} << from)) | (std::uint64_t{to} << from);
    }
  };
  for (auto s : states) put(0x00, 0xFF, s, kError);
  put(0x00, 0x7F, kAccept, kAccept);
  put(0xC2, 0xDF, kAccept, kTail1);
  put(0xE0, 0xE0, kAccept, kAfterE0);
  put(0xE1, 0xEC, kAccept, kTail2);
  put(0xED, 0xED, kAccept, kAfterED);
  put(0xEE, 0xEF, kAccept, kTail2);
  put(0xF0, 0xF0, kAccept, kAfterF0);
  put(0xF1, 0xF3, kAccept, kTail3);
  put(0xF4, 0xF4, kAccept, kAfterF4);
  put(0x80, 0xBF, kTail1, kAccept);
  put(0x80, 0xBF, kTail2, kTail1);
  put(0x80, 0xBF, kTail3, kTail2);
  put(0xA0, 0xBF, kAfterE0, kTail1);
  put(0x80, 0x9F, kAfterED, kTail1);
  put(0x90, 0xBF, kAfterF0, kTail2);
  put(0x80, 0x8F, kAfterF4, kTail2);
  return rows;
}

constexpr auto kUtf8Rows = make_utf8_rows();

// The state is itself the shift count. From `kAccept`, C3 gives 12 (`kTail1`); shifting the row of
// A9 by 12 then gives 0, `kAccept` again.
inline std::uint64_t utf8_step(std::uint64_t state, unsigned char b) { return (kUtf8Rows[b] >> state) & 63; }

// Whether the bytes are whole well-formed sequences. The two halves, split
// where a character begins, run side by side: neither waits on the other's
// chain of states.
bool is_whole_utf8(const unsigned char* p, std::size_t n) {
  // Moving the split past continuation bytes keeps a well-formed character from being cut in two.
  // The second half may still be the longer one: three ASCII bytes split into one and two, hence a
  // tail loop for each half.
  std::size_t mid = n / 2;
  while (mid < n && continuation(p[mid])) ++mid;
  const unsigned char* q = p + mid;
  const std::size_t first = mid, second = n - mid, both = std::min(first, second);
  std::uint64_t a = kAccept, b = kAccept;
  for (std::size_t i = 0; i < both; ++i) {
    a = utf8_step(a, p[i]);
    b = utf8_step(b, q[i]);
  }
  for (std::size_t i = both; i < first; ++i) a = utf8_step(a, p[i]);
  for (std::size_t i = both; i < second; ++i) b = utf8_step(b, q[i]);
  // A sequence cut short at the end leaves its half in a tail state, not in `kAccept`, so
  // truncation counts as malformed. No bytes at all count as well-formed.
  return a == kAccept && b == kAccept;
}

// The offset of the lead byte (any byte but a continuation byte) with index
// `k`, or `n` when there are no more; eight bytes at a time.
std::size_t lead_byte_offset(const unsigned char* p, std::size_t n, std::size_t k) {
  std::size_t i = 0, seen = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A continuation byte has its top bit set and the one below clear.
    const std::uint64_t cont = w & ~(w << 1) & 0x8080808080808080ULL;
    // Only the number of marked bytes is used, not their places, so the byte order of the machine
    // doesn't matter.
    const std::size_t leads = 8 - static_cast<std::size_t>(std::popcount(cont));
    // The wanted lead byte is among these eight; the loop below finds it byte by byte from the
    // start of the group.
    if (seen + leads > k) break;
    seen += leads;
  }
  for (; i < n; ++i) {
    if (continuation(p[i])) continue;
    if (seen == k) return i;
    ++seen;
  }
  return n;
}

}  // namespace text_detail

// Keeps the first `n` characters, counted as `decode_utf8` counts them. For "aéb" (61 C3 A9 62)
// and n = 2, the lead byte with index 2 is at offset 3, so the result is "aé".
std::string take_chars(std::string_view text, std::size_t n) {
  // Every character takes at least one byte.
  if (text.size() <= n) return std::string(text);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // In well-formed text each lead byte begins one character: the cut is at
  // the lead byte after the first n, once the bytes before it check out.
  const std::size_t cut = text_detail::lead_byte_offset(p, text.size(), n);
  if (text_detail::is_whole_utf8(p, cut)) return std::string(text.substr(0, cut));
  // In malformed text lead bytes no longer match characters, as a stray continuation byte counts
  // as one itself, so the cut is found again one character at a time.
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
    pos += text_detail::char_bytes(p + pos, text.size() - pos);
  }
  return std::string(text.substr(0, pos));
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    std::size_t p = begin;
    if (!is_white_space(decode_utf8(s, p))) break;
    begin = p;
  }
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    // The decoded character must also end exactly at `end`. In a space followed by a stray 0x80,
    // stepping back lands on the space, which ends one byte early, so the malformed byte is kept
    // and trimming stops.
    if (!is_white_space(decode_utf8(s, p)) || p != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Counts code points, not what a reader sees as one letter, and each malformed byte as one.
std::size_t char_count(std::string_view text) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    decode_utf8(text, pos);
    ++count;
  }
  return count;
}

// `bytes` must not point into `buffer`, because the insertion may reallocate it while copying.
void append_bytes(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes) {
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
}

// The root locale keeps the result independent of the user's language: "I" becomes "i" under
// Turkish settings as well. The length in bytes may change.
std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// A backslash is handled before `quotes` is looked at, so it is doubled once even if listed there.
// Only ASCII characters in `quotes` have an effect. Malformed bytes come out as U+FFFD.
std::string escape_text(std::string_view text, std::string_view quotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = decode_utf8(text, pos);
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x80 && quotes.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029) {
      // Control characters and the Unicode line and paragraph separators.
      out += "\\u{";
      int shift = 12;
      while (shift > 0 && (c >> shift) == 0) shift -= 4;
      for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
      out += '}';
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

// Cuts to at most `n` bytes, moving back so that no character is split: "é" cut to one byte gives
// an empty view, since `text[1]` is a continuation byte.
std::string_view cut_bytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Going byte by byte is enough, since the five characters are ASCII and never occur inside a
// multi-byte sequence. Text that is already escaped gets escaped again: "&lt;" becomes "&amp;lt;".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kelo::text
