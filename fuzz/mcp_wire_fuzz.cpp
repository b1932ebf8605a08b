// What an MCP server sends Kelo's client: any bytes, read as one stdio line,
// as an event-stream body, and each message read on as a reply and as a
// tools/list or tools/call result, must neither crash nor yield a tool
// without a name or with an input schema that is not an object.
#include "fuzz_target.hpp"
#include "mcp/mcp_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void read_on(const nlohmann::json& message) {
  (void)kelo::mcp::is_reply_to(message, 1);
  auto result = kelo::mcp::reply_result(message);
  if (!result) return;
  if (auto page = kelo::mcp::read_tool_page(*result)) {
    for (const auto& t : page->tools) {
      if (t.name.empty() || !t.input_schema.is_object()) std::abort();
    }
    if (page->next_cursor && page->next_cursor->empty()) std::abort();
  }
  (void)kelo::mcp::read_call_result(*result);
}

}  // namespace

KELO_FUZZ_TARGET_MAIN(mcp_wire) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = kelo::mcp::read_message(text)) {
    if (!message->is_object()) std::abort();
    read_on(*message);
  }
  if (auto messages = kelo::mcp::read_event_stream(text)) {
    for (const auto& m : *messages) read_on(m);
  }
  return 0;
}
