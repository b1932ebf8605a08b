/*
 * Turns text from an MCP server into checked JSON-RPC messages and then into results, with
 * malformed input coming back as an Error that says what was wrong. A complete event-stream body
 * goes through read_event_stream, which passes each event's data to read_message;
 * EventStreamReader::feed does the splitting piece by piece and hands back data that is still
 * unparsed. A parsed message can be matched to its request by is_reply_to and unwrapped by
 * reply_result, whose value is what read_tool_page and read_call_result take. Only
 * EventStreamReader keeps state between calls, so its pieces must be fed in the order they
 * arrived.
 */
#include "mcp/mcp_wire.hpp"

#include <fmt/format.h>

namespace kelo::mcp {

using nlohmann::json;

namespace mcp_wire_detail {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The text content items of a tool result, one per line.
std::string text_content(const json& result) {
  std::string out;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return out;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    // The item's type is not looked at: whatever carries a string "text" counts, and other items
    // are skipped without an error.
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) continue;
    if (!out.empty()) out += '\n';
    out += text->get<std::string>();
  }
  return out;
}

}  // namespace mcp_wire_detail

namespace mwd = mcp_wire_detail;

Result<json> read_message(std::string_view text) {
  if (text.size() > kMaxMessageBytes) return Error{"MCP message too large"};
  // The false turns parse exceptions off, so bad JSON yields a discarded value, which has to be
  // tested before anything else is read from it.
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded()) return Error{"MCP server sent a message that is not JSON"};
  if (!message.is_object()) return Error{"MCP server sent a message that is not a JSON object"};
  auto version = message.find("jsonrpc");
  if (version == message.end() || !version->is_string() || version->get<std::string>() != "2.0") {
    return Error{"MCP server sent a message that is not JSON-RPC 2.0"};
  }
  return message;
}

Result<std::vector<json>> read_event_stream(std::string_view body) {
  std::vector<json> messages;
  std::string data;
  bool has_data = false;
  auto flush = [&]() -> Status {
    // Blank lines in a row, or an event whose data is only whitespace, produce no message and no
    // error.
    if (!has_data || mwd::trim(data).empty()) {
      data.clear();
      has_data = false;
      return ok();
    }
    auto message = read_message(data);
    data.clear();
    has_data = false;
    if (!message) return Error{message.error()};
    messages.push_back(std::move(*message));
    return ok();
  };
  while (true) {
    std::size_t end = body.find('\n');
    // On the last line end is npos, so substr takes all that remains; the loop breaks only after
    // that line has been handled.
    std::string_view line = body.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (Status s = flush(); !s) return Error{s.error()};
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // Several data lines form one message joined by newlines: "data: {" followed by "data: }" is
      // parsed as "{\n}".
      if (has_data) data += '\n';
      data += value;
      has_data = true;
      if (data.size() > kMaxMessageBytes) return Error{"MCP message too large"};
    }
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  // A body may end without the blank line that closes an event, so what has been gathered is
  // flushed once more.
  if (Status s = flush(); !s) return Error{s.error()};
  return messages;
}

Result<std::vector<StreamEvent>> EventStreamReader::feed(std::string_view piece) {
  std::vector<StreamEvent> out;
  // A piece may stop anywhere, even between \r and \n. Feeding "data: 1" returns no events;
  // feeding "\n\n" next completes the line and returns one event with data "1".
  pending_.append(piece);
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    // The view points into pending_, so the string must stay unchanged until the loop is done;
    // that is why consumed lines are erased only afterwards.
    std::string_view line(pending_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // The exchange leaves a fresh event behind, so an id or retry value does not carry over into
      // the next one.
      if (has_field_) out.push_back(std::exchange(event_, StreamEvent{}));
      has_field_ = false;
      continue;
    }
    if (line.front() == ':') continue;  // a comment
    auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      if (!event_.data.empty()) event_.data += '\n';
      event_.data += value;
      if (event_.data.size() > kMaxMessageBytes) return Error{"MCP message too large"};
    } else if (field == "id") {
      event_.id = std::string(value);
    } else if (field == "retry") {
      std::int64_t ms = 0;
      bool digits = !value.empty();
      for (char c : value) {
        // The bound is tested before each digit is added, which keeps ms far below overflow
        // however long the value is. "3000" builds up as 3, 30, 300, 3000; one non-digit discards
        // the whole value.
        if (c < '0' || c > '9' || ms > 86'400'000) {
          digits = false;
          break;
        }
        ms = ms * 10 + (c - '0');
      }
      if (digits) event_.retry_ms = ms;
    }
    // Set for fields other than data too, so an event with just an id or a retry is still
    // returned, with empty data.
    has_field_ = true;
  }
  pending_.erase(0, start);
  // What is left is an unfinished line; the limit stops a server that sends no newline from
  // growing the buffer without end.
  if (pending_.size() > kMaxMessageBytes) return Error{"MCP message too large"};
  return out;
}

bool is_reply_to(const json& message, std::int64_t id) {
  auto it = message.find("id");
  // An id sent as a string does not match, even when its text is the same number.
  if (it == message.end() || !it->is_number_integer()) return false;
  if (message.contains("method")) return false;  // a request of the server's with the same number
  return it->get<std::int64_t>() == id;
}

Result<json> reply_result(const json& message) {
  // An error member wins over a result when both are present. Code -32601 with message "Method not
  // found" becomes "MCP error -32601: Method not found"; a missing or mistyped code reads as 0 and
  // a missing message as empty text.
  if (auto error = message.find("error"); error != message.end()) {
    if (!error->is_object()) return Error{"MCP error: malformed error reply"};
    long long code = 0;
    if (auto c = error->find("code"); c != error->end() && c->is_number_integer()) code = c->get<long long>();
    std::string text;
    if (auto m = error->find("message"); m != error->end() && m->is_string()) text = m->get<std::string>();
    return Error{fmt::format("MCP error {}: {}", code, text)};
  }
  auto result = message.find("result");
  // Only absence is an error here: a result that is present but null is returned as a success.
  if (result == message.end()) return Error{"MCP server sent a reply with neither result nor error"};
  return *result;
}

Result<ToolPage> read_tool_page(const json& result) {
  if (!result.is_object()) return Error{"MCP tools/list result is not an object"};
  auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) return Error{"MCP tools/list result has no tools array"};
  ToolPage page;
  for (const auto& t : *tools) {
    // One malformed tool fails the whole page, and the tools already read from it are dropped.
    if (!t.is_object()) return Error{"MCP tools/list lists a tool that is not an object"};
    auto name = t.find("name");
    if (name == t.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      return Error{"MCP tools/list lists a tool without a name"};
    }
    McpToolInfo info;
    info.name = name->get<std::string>();
    if (auto d = t.find("description"); d != t.end() && d->is_string()) info.description = d->get<std::string>();
    if (auto s = t.find("inputSchema"); s != t.end() && s->is_object()) {
      info.input_schema = *s;
    } else {
      // A tool without a usable schema gets one that accepts any object, so input_schema is always
      // a JSON object.
      info.input_schema = json{{"type", "object"}};
    }
    // A hint that is missing or not a boolean leaves the field at McpToolInfo's own default.
    if (auto a = t.find("annotations"); a != t.end() && a->is_object()) {
      if (auto h = a->find("destructiveHint"); h != a->end() && h->is_boolean()) info.destructive = h->get<bool>();
      if (auto h = a->find("readOnlyHint"); h != a->end() && h->is_boolean()) info.read_only = h->get<bool>();
      if (auto h = a->find("openWorldHint"); h != a->end() && h->is_boolean()) info.open_world = h->get<bool>();
    }
    page.tools.push_back(std::move(info));
  }
  // An empty cursor is treated like a missing one and leaves next_cursor unset.
  if (auto c = result.find("nextCursor"); c != result.end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
    page.next_cursor = c->get<std::string>();
  }
  return page;
}

Result<json> read_call_result(const json& result) {
  if (!result.is_object()) return Error{"MCP tools/call result is not an object"};
  // A tool's own failure arrives inside a successful reply, so it passes reply_result and is
  // turned into an Error only here, with the tool's text as the message.
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean() && e->get<bool>()) {
    std::string text = mwd::text_content(result);
    return Error{text.empty() ? std::string("The tool reported an error") : std::string(mwd::trim(text))};
  }
  return result;
}

}  // namespace kelo::mcp
