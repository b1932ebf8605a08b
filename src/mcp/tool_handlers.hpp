#pragma once
// How every tool set builds its handlers: the handler holds shared handles
// only; invoking it copies them, with the call's arguments, into a coroutine
// body that has not started (a `Task` runs nothing until it is awaited), so a
// call released before it is driven sends nothing and locks nothing.
#include "skills/registry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace kelo::mcp {

// `body(handles..., args)`: the body takes its handles and the arguments by
// value, so its coroutine frame owns them whatever becomes of the handler.
template <class Body, class... Handles>
skills::ToolHandler bind_tool(Body body, std::shared_ptr<Handles>... handles) {
  return skills::make_handler([body, handles...](nlohmann::json args) -> Task<Result<nlohmann::json>> {
    return body(handles..., std::move(args));
  });
}

// For tools that read no arguments: they are released at invoke, unread.
template <class Body, class... Handles>
skills::ToolHandler bind_tool_without_args(Body body, std::shared_ptr<Handles>... handles) {
  return skills::make_handler([body, handles...](nlohmann::json args) -> Task<Result<nlohmann::json>> {
    { auto dropped = std::move(args); }
    return body(handles...);
  });
}

// Reading arguments and replies: a member of an object; none when the value
// is no object or lacks it.
inline const nlohmann::json* json_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A copy of the member, null when there is none.
inline nlohmann::json member_or_null(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = json_member(value, key);
  return m ? *m : nlohmann::json(nullptr);
}

// An argument that is a JSON integer of zero or more; fractions, exponents,
// texts and negative numbers are none.
inline std::optional<std::uint64_t> non_negative_arg(const nlohmann::json& args, const char* key) {
  const nlohmann::json* m = json_member(args, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  auto v = m->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// The registry entry of a service tool: definition {name, description,
// parameters}.
inline skills::RegisteredTool service_tool(std::string name, std::string provider, std::string description,
                                           nlohmann::json parameters, skills::ToolHandler handler) {
  nlohmann::json definition{{"name", name}, {"description", std::move(description)}, {"parameters", std::move(parameters)}};
  return skills::RegisteredTool{std::move(name), std::move(provider), std::move(definition), std::move(handler), 0};
}

}  // namespace kelo::mcp
