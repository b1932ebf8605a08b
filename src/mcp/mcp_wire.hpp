#pragma once
// Reading what an MCP server sends: JSON-RPC 2.0 messages (one per line on a
// stdio server's output, or one per event of a streamable-HTTP reply), and
// the results of `tools/list` and `tools/call`. Everything here reads outside
// input, so nothing throws and every malformed text is an error naming what
// was wrong.
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::mcp {

// A message longer than this (a line, or one event) is refused.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// One JSON-RPC 2.0 message: an object whose `jsonrpc` is "2.0".
Result<nlohmann::json> read_message(std::string_view text);

// The `data` of every event of a text/event-stream body, each read as a
// message; events without data or with empty data (comments, keep-alives, a
// stream's priming event) are passed over.
Result<std::vector<nlohmann::json>> read_event_stream(std::string_view body);

// One event of a text/event-stream, as it arrives.
struct StreamEvent {
  std::optional<std::string> id;
  std::optional<std::int64_t> retry_ms;
  std::string data;
};

// Reads a text/event-stream in the pieces it arrives in: each complete
// event, in order. An event longer than kMaxMessageBytes is an error.
class EventStreamReader {
 public:
  Result<std::vector<StreamEvent>> feed(std::string_view piece);

 private:
  std::string pending_;
  StreamEvent event_;
  bool has_field_ = false;
};

// A reply to request `id`: its `result`, or its `error` as "MCP error
// <code>: <message>". A message that is neither fails too.
Result<nlohmann::json> reply_result(const nlohmann::json& message);

// Whether `message` is the reply to request `id` (an integer id).
bool is_reply_to(const nlohmann::json& message, std::int64_t id);

struct McpToolInfo {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // always an object
  bool destructive = false;     // the server's `annotations.destructiveHint`
  bool read_only = false;       // its `readOnlyHint`
  bool open_world = true;       // its `openWorldHint`, true when absent
};

struct ToolPage {
  std::vector<McpToolInfo> tools;
  std::optional<std::string> next_cursor;
};

// A `tools/list` result. Tools without a text name are refused; a missing
// description is empty and a missing input schema accepts any object.
Result<ToolPage> read_tool_page(const nlohmann::json& result);

// A `tools/call` result: itself, or, when the server marks it `isError`, an
// error whose text is the result's text content.
Result<nlohmann::json> read_call_result(const nlohmann::json& result);

}  // namespace kelo::mcp
