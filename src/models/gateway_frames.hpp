#pragma once
// What the agent gateway sends us (responses, events, their error object) and
// the client identity we send in the connect request. Incoming frames are
// read from a parsed JSON value chosen by its `type` member.
#include "core/result.hpp"
#include "models/fields.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::models {

struct ProtocolError {
  std::string code;
  std::string message;
  std::optional<nlohmann::json> details;

  static constexpr std::string_view json_name = "ProtocolError";
  static constexpr auto fields() {
    return std::tuple{req("code", &ProtocolError::code), req("message", &ProtocolError::message),
                      opt("details", &ProtocolError::details)};
  }
  static Result<ProtocolError> read_json(const nlohmann::json& value);
  // ProtocolError { code: "..", message: "..", details: None }
  std::string debug_text() const;
  bool operator==(const ProtocolError&) const = default;
};

// "None" or "Some(ProtocolError { .. })": fills the connect refusal messages.
std::string debug_text(const std::optional<ProtocolError>& error);

struct ResponseFrame {
  std::string type;
  std::string id;
  bool ok = false;
  std::optional<nlohmann::json> payload;  // null reads as no payload
  std::optional<ProtocolError> error;

  static constexpr std::string_view json_name = "ResponseFrame";
  static constexpr auto fields() {
    return std::tuple{req("type", &ResponseFrame::type), req("id", &ResponseFrame::id), req("ok", &ResponseFrame::ok),
                      opt("payload", &ResponseFrame::payload), opt("error", &ResponseFrame::error)};
  }
  static Result<ResponseFrame> read_json(const nlohmann::json& value);
  bool operator==(const ResponseFrame&) const = default;
};

struct EventFrame {
  std::string type;
  std::string event;
  nlohmann::json payload;  // missing and null both read as JSON null
  std::optional<std::uint64_t> seq;

  static constexpr std::string_view json_name = "EventFrame";
  static constexpr auto fields() {
    return std::tuple{req("type", &EventFrame::type), req("event", &EventFrame::event),
                      def("payload", &EventFrame::payload), opt("seq", &EventFrame::seq)};
  }
  static Result<EventFrame> read_json(const nlohmann::json& value);
  bool operator==(const EventFrame&) const = default;
};

// Written only; `displayName` is left out when absent.
struct ClientInfo {
  std::string id;
  std::optional<std::string> display_name;
  std::string version;
  std::string platform;
  std::string mode;

  static constexpr std::string_view json_name = "ClientInfo";
  static constexpr auto fields() {
    return std::tuple{req("id", &ClientInfo::id), opt("displayName", &ClientInfo::display_name).omit_if_absent(),
                      req("version", &ClientInfo::version), req("platform", &ClientInfo::platform),
                      req("mode", &ClientInfo::mode)};
  }
  nlohmann::json to_json() const;
};

}  // namespace kelo::models
