/*
 * Flattens JSON into a tape of tokens and gives a reader the means to skip, count and report
 * errors on it. Text goes through nlohmann's SAX parser into TapeBuilder, while an already parsed
 * value is walked into the same builder, so both end as the same token layout. A container's begin
 * token stores the index of its end token, and string bytes live in a shared arena. A syntax error
 * does not stop construction: it becomes a final Fault token, which Reader reports when it gets
 * there.
 */
#include "models/json_tape.hpp"

#include "core/json_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iterator>

namespace kelo::models {

namespace json_tape_detail {

// Reads the text one character at a time for the SAX parser while keeping the
// read head where the builder can see it: that is how tokens learn their
// position, which the SAX events themselves do not carry.
struct HeadIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser may copy its iterator, but the copies share this pointer, so advancing one moves
  // the builder's head too.
  const char** head = nullptr;  // shared read head (non-end iterator)
  const char* fixed = nullptr;  // the end iterator's position

  const char* where() const { return head ? *head : fixed; }
  reference operator*() const { return **head; }
  HeadIter& operator++() {
    ++*head;
    return *this;
  }
  HeadIter operator++(int) {
    HeadIter old = *this;
    ++*head;
    return old;
  }
  // Compares positions, because the reading iterator and the end iterator keep theirs in different
  // members.
  bool operator==(const HeadIter& o) const { return where() == o.where(); }
  bool operator!=(const HeadIter& o) const { return !(*this == o); }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace json_tape_detail

struct TapeBuilder {
  Tape& tape;
  const char* begin;
  const char* head;
  const char* end;
  // Token indices of the containers begun but not yet ended, innermost last.
  std::vector<std::uint32_t> open;

  std::uint32_t consumed() const { return static_cast<std::uint32_t>(head - begin); }
  // The lexer reads one character past a number (and puts it back); the
  // number itself ends before it.
  std::uint32_t number_end() const {
    // A JSON number ends in a digit and the character after it cannot be one, so a non-digit last
    // read is the lookahead. In "[12,3]" the lexer has consumed 4 characters when 12 is reported,
    // and the number ends at 3. At the end of the text nothing extra is read and nothing is
    // subtracted. Without text, consumed() is 0 and begin is not dereferenced.
    std::uint32_t c = consumed();
    if (c > 0 && !json_tape_detail::is_digit(begin[c - 1])) --c;
    return c;
  }
  // The returned reference is good only until the next push, which may move the tokens.
  Token& push(Tok kind, std::uint32_t at) {
    Token& t = tape.tokens_.emplace_back();
    t.kind = kind;
    t.at = at;
    return t;
  }
  // For text tokens, a is the offset into the arena and b the length in bytes.
  void push_text(Tok kind, const std::string& s) {
    Token& t = push(kind, consumed());
    t.a = static_cast<std::uint32_t>(tape.arena_.size());
    t.b = static_cast<std::uint32_t>(s.size());
    tape.arena_.append(s);
  }

  bool null() {
    push(Tok::Null, consumed());
    return true;
  }
  bool boolean(bool v) {
    push(Tok::Bool, consumed()).flag = v;
    return true;
  }
  bool number_integer(std::int64_t v) {
    push(Tok::Int, number_end()).i = v;
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    push(Tok::Uint, number_end()).u = v;
    return true;
  }
  bool number_float(double v, const std::string&) {
    push(Tok::Float, number_end()).d = v;
    return true;
  }
  bool string(std::string& s) {
    push_text(Tok::String, s);
    return true;
  }
  // JSON text has no binary values, so no token is needed here; walk() maps binary values to null
  // itself.
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool key(std::string& s) {
    push_text(Tok::Key, s);
    return true;
  }
  bool begin_container(Tok kind) {
    // Checked before the push, which also bounds the recursion of walk(). Returning false makes
    // the parser or the walk stop after the fault.
    if (open.size() >= kMaxDepth) {
      fault("recursion limit exceeded", consumed());
      return false;
    }
    // Taken before the push, so the index is that of the begin token itself.
    open.push_back(static_cast<std::uint32_t>(tape.tokens_.size()));
    push(kind, consumed());
    return true;
  }
  bool end_container(Tok kind) {
    // The size before the push is the index the end token is about to get. For [1,2] the tokens
    // are begin, 1, 2, end, so the begin token at 0 gets a = 3.
    tape.tokens_[open.back()].a = static_cast<std::uint32_t>(tape.tokens_.size());
    open.pop_back();
    push(kind, consumed());
    return true;
  }
  bool start_object(std::size_t) { return begin_container(Tok::BeginObject); }
  bool end_object() { return end_container(Tok::EndObject); }
  bool start_array(std::size_t) { return begin_container(Tok::BeginArray); }
  bool end_array() { return end_container(Tok::EndArray); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // The lexer's count includes the attempt to read past the end, so it can exceed the text by
    // one.
    std::size_t at = std::min<std::size_t>(position, static_cast<std::size_t>(end - begin));
    // The message must be built first: syntax_message looks at the innermost open container, and
    // fault() clears that list.
    fault(syntax_message(ex.what(), last_token, at), static_cast<std::uint32_t>(at));
    return false;
  }

  // The reader's usual wording for text that is not JSON. nlohmann names the
  // fault in prose and shows the last characters read; the offending
  // character itself is the one at `position`.
  std::string syntax_message(std::string_view what, const std::string& last, std::size_t position) const {
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    Tok inside = open.empty() ? Tok::Null : tape.tokens_[open.back()].kind;
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("unexpected end of input")) {
      if (has("while parsing value")) return "EOF while parsing a value";
      if (inside == Tok::BeginObject) return "EOF while parsing an object";
      if (inside == Tok::BeginArray) return "EOF while parsing a list";
      return "EOF while parsing a value";
    }
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("surrogate")) return "lone leading surrogate in hex escape";
    if (has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("must be followed by 4 hex digits") || has("forbidden character after backslash")) return "invalid escape";
    if (has("number overflow")) return "number out of range";
    if (has("invalid number")) return "invalid number";
    // Must come before the tests below: for {"a":1,} nlohmann complains about an object key, which
    // would otherwise give "key must be a string". Here the character at fault is the closing
    // brace, and stepping back over blanks finds the comma.
    if (position >= 1) {
      char c = begin[position - 1];
      if (c == ']' || c == '}') {
        std::size_t i = position - 1;
        while (i > 0 && json_tape_detail::is_blank(begin[i - 1])) --i;
        if (i > 0 && begin[i - 1] == ',') return "trailing comma";
      }
    }
    if (has("expected ':'")) return "expected `:`";
    if (has("parsing object key")) return "key must be a string";
    if (has("expected '}'")) return "expected `,` or `}`";
    if (has("expected ']'")) return "expected `,` or `]`";
    if (has("invalid literal")) {
      // The token text may carry earlier characters, so only what follows the last separator
      // counts: "[nulx" leaves "nulx", which starts like null and gives "expected ident".
      auto cut = last.find_last_of(":,[{ \t\r\n");
      std::string_view word = cut == std::string::npos ? std::string_view(last) : std::string_view(last).substr(cut + 1);
      if (!word.empty() && (word[0] == 't' || word[0] == 'f' || word[0] == 'n')) return "expected ident";
    }
    return "expected value";
  }

  // Ends the tape with a fault token; open containers end there too, so a
  // reader skipping them lands on the fault.
  void fault(std::string message, std::uint32_t at) {
    tape.fault_ = std::move(message);
    tape.fault_at_ = at;
    auto index = static_cast<std::uint32_t>(tape.tokens_.size());
    // Skipping goes to a + 1, so index - 1 leads exactly to the fault token pushed below.
    for (auto o : open) tape.tokens_[o].a = index - 1;
    open.clear();
    push(Tok::Fault, at);
  }
};

Tape Tape::from_text(std::string_view text) {
  Tape tape;
  tape.has_text_ = true;
  tape.text_ = text;
  // Token positions and arena offsets are 32 bits wide, so longer text is refused before parsing.
  if (text.size() > 0xFFFFFFF0u) {
    tape.fault_ = "input too large";
    tape.tokens_.emplace_back().kind = Tok::Fault;
    return tape;
  }
  tape.tokens_.reserve(text.size() / 6 + 4);
  tape.arena_.reserve(text.size() / 2);
  // The iterator holds the address of builder.head, so the builder has to stay in place during the
  // parse.
  TapeBuilder builder{tape, text.data(), text.data(), text.data() + text.size(), {}};
  json_tape_detail::HeadIter first{&builder.head, nullptr};
  json_tape_detail::HeadIter last{nullptr, text.data() + text.size()};
  // Non-strict parsing stops after the first value; what follows it is checked below and reported
  // by Reader::finish().
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, false);
  if (ok && !tape.tokens_.empty()) {
    std::size_t i = tape.tokens_.back().at;
    while (i < text.size() && json_tape_detail::is_blank(text[i])) ++i;
    // Stored one-based, so 0 can mean that nothing trails. For "1 x" the number ends at 1, the x
    // is at index 2, and 3 is stored, giving column 3.
    if (i < text.size()) tape.trailing_at_ = static_cast<std::uint32_t>(i + 1);
  } else if (tape.tokens_.empty() || tape.tokens_.back().kind != Tok::Fault) {
    // A failed parse must still end in a fault token; this covers a failure that left none.
    builder.fault("EOF while parsing a value", builder.consumed());
  }
  return tape;
}

namespace json_tape_detail {

// Feeds a parsed value to the builder in the order the SAX parser would. False means the depth
// limit was hit and the fault token is already on the tape, so callers just unwind.
bool walk(TapeBuilder& b, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return b.null();
    case nlohmann::json::value_t::boolean: return b.boolean(v.get<bool>());
    case nlohmann::json::value_t::number_integer: return b.number_integer(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return b.number_unsigned(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return b.number_float(v.get<double>(), {});
    case nlohmann::json::value_t::string: b.push_text(Tok::String, v.get_ref<const std::string&>()); return true;
    case nlohmann::json::value_t::binary: return b.null();
    case nlohmann::json::value_t::array:
      if (!b.begin_container(Tok::BeginArray)) return false;
      for (const auto& e : v) {
        if (!walk(b, e)) return false;
      }
      return b.end_container(Tok::EndArray);
    case nlohmann::json::value_t::object:
      if (!b.begin_container(Tok::BeginObject)) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        b.push_text(Tok::Key, it.key());
        if (!walk(b, it.value())) return false;
      }
      return b.end_container(Tok::EndObject);
  }
  return b.null();
}

}  // namespace json_tape_detail

Tape Tape::from_value(const nlohmann::json& value) {
  Tape tape;
  // With no text the positions are all 0, and position() adds nothing to messages.
  TapeBuilder builder{tape, nullptr, nullptr, nullptr, {}};
  json_tape_detail::walk(builder, value);
  return tape;
}

std::string Tape::position(std::uint32_t at) const {
  if (!has_text_) return {};
  std::size_t end = std::min<std::size_t>(at, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, end - line_start);
}

void Reader::skip() {
  const Token& t = peek();
  if (t.kind == Tok::BeginObject || t.kind == Tok::BeginArray) {
    // Jumps past the matching end token without visiting the contents, or onto the fault token if
    // the container was cut short.
    pos_ = t.a + 1;
  } else if (t.kind != Tok::Fault) {
    // A fault is not stepped over, so the next peek still finds it.
    ++pos_;
  }
}

bool Reader::fail(std::string message, const Token& t) {
  // A syntax fault takes precedence: the caller's message would only describe a token that is not
  // there. The result is false in both cases, so callers can return it directly.
  if (t.kind == Tok::Fault) {
    error = tape_.fault() + tape_.position(tape_.fault_at());
  } else {
    error = std::move(message) + tape_.position(t.at);
  }
  return false;
}

std::string Reader::describe(const Token& t) const {
  switch (t.kind) {
    case Tok::Null: return "null";
    case Tok::Bool: return json_text::describe_bool(t.flag);
    case Tok::Int: return json_text::describe_integer(t.i);
    case Tok::Uint: return json_text::describe_unsigned(t.u);
    case Tok::Float: return json_text::describe_float(t.d);
    case Tok::String:
    case Tok::Key: return json_text::describe_string(str(t));
    case Tok::BeginArray: return "sequence";
    case Tok::BeginObject: return "map";
    default: return "value";
  }
}

// Looks at the current token without consuming it.
bool Reader::unexpected(std::string_view expected) {
  const Token& t = peek();
  return fail(fmt::format("invalid type: {}, expected {}", describe(t), expected), t);
}

bool Reader::unexpected_value(std::string_view kind, std::string_view expected) {
  const Token& t = peek();
  return fail(fmt::format("invalid value: {}, expected {}", kind, expected), t);
}

// Counts direct members from the index of a begin token. Keys are not counted and nested
// containers are jumped over as one, so {"a":[1,2],"b":3} gives 2. In a container cut short, the
// count stops at the fault.
std::size_t Reader::container_size(std::uint32_t begin) const {
  const auto& toks = tape_.tokens();
  std::size_t n = 0;
  std::uint32_t i = begin + 1;
  while (i < toks.size()) {
    const Token& t = toks[i];
    if (t.kind == Tok::EndArray || t.kind == Tok::EndObject || t.kind == Tok::Fault) break;
    if (t.kind != Tok::Key) ++n;
    i = (t.kind == Tok::BeginObject || t.kind == Tok::BeginArray) ? t.a + 1 : i + 1;
  }
  return n;
}

bool Reader::finish() {
  if (tape_.trailing_at() != 0) {
    error = "trailing characters" + tape_.position(tape_.trailing_at());
    return false;
  }
  return true;
}

}  // namespace kelo::models
