/*
 * Builds free JSON values from the tape by recursion and dumps finished values to text. `build`
 * starts on the first token of a value and, on success, leaves the reader just past its last one.
 */
#include "models/codec.hpp"

namespace kelo::models {

namespace codec_impl_detail {

bool build(Reader& r, nlohmann::json& out) {
  const Token& t = r.peek();
  switch (t.kind) {
    case Tok::Null: out = nullptr; break;
    case Tok::Bool: out = t.flag; break;
    case Tok::Int: out = t.i; break;
    case Tok::Uint: out = t.u; break;
    case Tok::Float: out = t.d; break;
    case Tok::String: out = std::string(r.str(t)); break;
    case Tok::BeginArray: {
      out = nlohmann::json::array();
      r.advance();
      // A faulty token is no end of array, so it goes into `build`, which refuses it and ends the
      // loop.
      while (r.peek().kind != Tok::EndArray) {
        nlohmann::json e;
        if (!build(r, e)) return false;
        out.push_back(std::move(e));
      }
      break;
    }
    case Tok::BeginObject: {
      out = nlohmann::json::object();
      r.advance();
      for (;;) {
        const Token& k = r.peek();
        if (k.kind == Tok::EndObject) break;
        if (k.kind != Tok::Key) return r.unexpected("any valid JSON value");
        std::string key(r.str(k));
        r.advance();
        nlohmann::json e;
        if (!build(r, e)) return false;
        out[std::move(key)] = std::move(e);
      }
      break;
    }
    default: return r.unexpected("any valid JSON value");
  }
  // Steps over a scalar, or over the closing token of an array or object.
  r.advance();
  return true;
}

}  // namespace codec_impl_detail

bool read_free_value(Reader& r, nlohmann::json& out) { return codec_impl_detail::build(r, out); }

std::string dump_text(const nlohmann::ordered_json& v, int indent) {
  // Bytes that are not valid UTF-8 become the replacement character, where the default handler
  // would throw.
  return v.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kelo::models
