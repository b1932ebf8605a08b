/*
 * Connects the gateway records to the shared codec and renders a gateway error as text. Reading
 * and writing follow each record's fields() tuple; the optional overload of debug_text wraps the
 * member version.
 */
#include "models/gateway_frames.hpp"

#include "models/codec.hpp"
#include "models/debug_text.hpp"

namespace kelo::models {

Result<ProtocolError> ProtocolError::read_json(const nlohmann::json& value) { return read_value<ProtocolError>(value); }
Result<ResponseFrame> ResponseFrame::read_json(const nlohmann::json& value) { return read_value<ResponseFrame>(value); }
Result<EventFrame> EventFrame::read_json(const nlohmann::json& value) { return read_value<EventFrame>(value); }

nlohmann::json ClientInfo::to_json() const { return to_value(*this); }

std::string ProtocolError::debug_text() const {
  std::string out = "ProtocolError { code: ";
  out += debug_quoted(code);
  out += ", message: ";
  out += debug_quoted(message);
  out += ", details: ";
  // Details that hold a JSON null print as Some(Null), which keeps them distinct from absent
  // details, printed as None.
  if (details) {
    out += "Some(";
    out += debug_value(*details);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::string debug_text(const std::optional<ProtocolError>& error) {
  if (!error) return "None";
  return "Some(" + error->debug_text() + ")";
}

}  // namespace kelo::models
