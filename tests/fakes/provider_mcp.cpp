/*
 * Answers JSON-RPC requests on one path, using settings that a test may change while the server
 * runs. `add_mcp_routes` installs a handler that offers each request to `answer`, which declines
 * other paths and sends POSTs to `post`. There a scripted reply goes first, then the bearer check,
 * then the JSON-RPC method. The settings are read and written under one mutex, while the request
 * log stays in the `HttpServer`.
 */
#include "fakes/provider_mcp.hpp"

#include <algorithm>

namespace kelo::test {

using nlohmann::json;

json mcp_tool(const std::string& name, const std::string& description) {
  return json{{"name", name},
              {"description", description},
              {"inputSchema", json{{"type", "object"}, {"properties", json::object()}}}};
}

ProviderMcp::ProviderMcp(std::string path)
    : path_(std::move(path)),
      tools_(json::array({mcp_tool("search", "Search"), mcp_tool("read", "Read"), mcp_tool("write", "Write")})),
      get_reply_(Reply::text(405, "Method Not Allowed")) {}

void ProviderMcp::accept_token(std::string token) {
  std::lock_guard lock(m_);
  tokens_.push_back(std::move(token));
}

void ProviderMcp::reject_token(const std::string& token) {
  std::lock_guard lock(m_);
  // Removes every copy, so a token accepted twice is gone after one call; an unknown token changes
  // nothing.
  std::erase(tokens_, token);
}

void ProviderMcp::set_challenge(std::string challenge) {
  std::lock_guard lock(m_);
  challenge_ = std::move(challenge);
}

void ProviderMcp::set_tools(json tools) {
  std::lock_guard lock(m_);
  tools_ = std::move(tools);
}

void ProviderMcp::script(Reply reply) {
  std::lock_guard lock(m_);
  script_.push_back(std::move(reply));
}

void ProviderMcp::set_get_reply(Reply reply) {
  std::lock_guard lock(m_);
  get_reply_ = std::move(reply);
}

// Reads the server's log, so requests that got a scripted reply or a 401 are included. No lock is
// needed, as `path_` is not changed after construction.
std::vector<RecordedRequest> ProviderMcp::requests(const HttpServer& server) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.path() == path_) out.push_back(r);
  }
  return out;
}

std::optional<Reply> ProviderMcp::answer(const RecordedRequest& r) {
  if (r.path() != path_) return std::nullopt;
  // Must come before the lock: `post` takes the same non-recursive mutex and would deadlock under
  // it.
  if (r.method == "POST") return post(r);
  std::lock_guard lock(m_);
  if (r.method == "GET") return get_reply_;
  return Reply::text(405, "Method Not Allowed");
}

Reply ProviderMcp::post(const RecordedRequest& r) {
  std::lock_guard lock(m_);
  // Each POST uses up one scripted reply whatever it carries, even an `initialize`, a notification
  // or a request with no token.
  if (!script_.empty()) {
    Reply next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  // A missing header becomes an empty string, which fails the prefix test below and gets the 401.
  const std::string auth = r.header("authorization").value_or("");
  const std::string bearer = "Bearer ";
  const bool known = auth.starts_with(bearer) &&
                     std::find(tokens_.begin(), tokens_.end(), auth.substr(bearer.size())) != tokens_.end();
  if (!known) {
    Reply reply = Reply::json(401, json{{"error", "invalid_token"}});
    reply.headers.emplace_back("WWW-Authenticate", challenge_);
    return reply;
  }
  const json call = r.json();
  // A notification (no id) is taken and not answered.
  if (call.is_object() && call.value("jsonrpc", "") == "2.0" && !call.contains("id") &&
      call.value("method", "").starts_with("notifications/")) {
    // A notification has no id to answer to, so it gets only a status and an empty body.
    return Reply::text(202, "");
  }
  // Catches what is left without an id, such as a `tools/list` call that lacks one. The error
  // carries a null id because there is none to echo.
  if (!call.is_object() || call.value("jsonrpc", "") != "2.0" || !call.contains("id")) {
    return Reply::json(400, json{{"jsonrpc", "2.0"},
                                 {"id", nullptr},
                                 {"error", json{{"code", -32700}, {"message", "Parse error"}}}});
  }
  const std::string method = call.value("method", "");
  if (method == "initialize") {
    // Echoes the version the client asked for, so the handshake agrees to whatever is proposed;
    // without one the reply holds an empty string.
    json version = call.contains("params") && call["params"].is_object() ? call["params"].value("protocolVersion", "")
                                                                         : std::string();
    return Reply::json(200, json{{"jsonrpc", "2.0"},
                                 {"id", call["id"]},
                                 {"result", json{{"capabilities", json{{"tools", json::object()}}},
                                                 {"protocolVersion", version},
                                                 {"serverInfo", json{{"name", "provider-fake"}, {"version", "1"}}}}}});
  }
  if (method == "tools/call") {
    // The tool's name and the arguments it was called with, as its text.
    const json params = call.value("params", json::object());
    // Calling "search" with q set to "x" gives the text search {"q":"x"}, and a call without
    // arguments ends in {}. The name is not looked up in `tools_`.
    const std::string text = params.value("name", "") + " " + params.value("arguments", json::object()).dump();
    return Reply::json(200, json{{"jsonrpc", "2.0"},
                                 {"id", call["id"]},
                                 {"result", json{{"content", json::array({json{{"text", text}, {"type", "text"}}})}}}});
  }
  if (method != "tools/list") {
    // An unknown method is an error inside the JSON-RPC reply, so the HTTP status stays 200.
    return Reply::json(200, json{{"jsonrpc", "2.0"},
                                 {"id", call["id"]},
                                 {"error", json{{"code", -32601}, {"message", "Method not found"}}}});
  }
  return Reply::json(200, json{{"jsonrpc", "2.0"}, {"id", call["id"]}, {"result", json{{"tools", tools_}}}});
}

void add_mcp_routes(HttpServer& server, std::shared_ptr<ProviderMcp> mcp, HttpServer::Handler rest) {
  // The handler shares ownership of `mcp`, so it lives as long as the handler does, and a test
  // holding the same pointer can change it between requests.
  server.set_handler([mcp = std::move(mcp), rest = std::move(rest)](const RecordedRequest& r) {
    if (auto reply = mcp->answer(r)) return *reply;
    // `rest` may be empty, and calling an empty handler would throw, hence the test.
    if (rest) return rest(r);
    return Reply::text(404, "not found");
  });
}

}  // namespace kelo::test
