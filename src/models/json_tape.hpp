#pragma once
// The strict reader's view of one JSON document: a flat list of tokens taken
// from nlohmann-json's SAX events (so repeated keys and the integer/float kind
// of every number survive), or from an already parsed value. Record readers
// walk it with a Reader; errors carry " at line {} column {}" only when the
// tokens came from text.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::models {

enum class Tok : std::uint8_t {
  Null, Bool, Int, Uint, Float, String, Key,
  BeginObject, EndObject, BeginArray, EndArray,
  Fault,  // the text stopped being JSON here; the message is the tape's fault
};

struct Token {
  Tok kind = Tok::Null;
  bool flag = false;        // Bool: the value
  std::uint32_t a = 0;      // String/Key: arena offset; Begin*: index of the matching end
  std::uint32_t b = 0;      // String/Key: length
  std::uint32_t at = 0;     // bytes of text consumed up to the token's last character
  union {
    std::int64_t i;
    std::uint64_t u;
    double d = 0;
  };
};

// Containers nested deeper than this are refused, so no reader recurses
// without bound on hostile input.
inline constexpr std::size_t kMaxDepth = 128;

class Tape {
 public:
  static Tape from_text(std::string_view text);
  static Tape from_value(const nlohmann::json& value);

  bool has_text() const { return has_text_; }
  const std::vector<Token>& tokens() const { return tokens_; }
  std::string_view str(const Token& t) const { return std::string_view(arena_).substr(t.a, t.b); }
  const std::string& fault() const { return fault_; }
  std::uint32_t fault_at() const { return fault_at_; }
  // Offset just past the first non-blank character after the value, or 0.
  std::uint32_t trailing_at() const { return trailing_at_; }
  // " at line {} column {}" for an offset, or "" without text.
  std::string position(std::uint32_t at) const;

 private:
  friend struct TapeBuilder;
  bool has_text_ = false;
  std::string_view text_;
  std::vector<Token> tokens_;
  std::string arena_;
  std::string fault_;
  std::uint32_t fault_at_ = 0;
  std::uint32_t trailing_at_ = 0;
};

// Walks a tape. Each read consumes exactly one value; failures keep the first
// error text (with its position) in `error`.
class Reader {
 public:
  explicit Reader(const Tape& tape) : tape_(tape) {}

  const Token& peek() const { return tape_.tokens()[pos_]; }
  void advance() { ++pos_; }
  // Steps over one whole value.
  void skip();
  std::string_view str(const Token& t) const { return tape_.str(t); }
  bool text_mode() const { return tape_.has_text(); }

  // Records `message` at token `t` and returns false.
  bool fail(std::string message, const Token& t);
  // For a token that is not what `expected` names: the syntax fault when the
  // text broke off here, else "invalid type: {found}, expected {expected}".
  bool unexpected(std::string_view expected);
  bool unexpected_value(std::string_view kind, std::string_view expected);  // "invalid value: ..."
  std::string describe(const Token& t) const;
  // Elements of the array (members of the object) that begins at `begin`.
  std::size_t container_size(std::uint32_t begin) const;
  std::uint32_t pos() const { return pos_; }
  // After the top-level value: "trailing characters" when text follows it.
  bool finish();

  std::string error;

 private:
  const Tape& tape_;
  std::uint32_t pos_ = 0;
};

}  // namespace kelo::models
