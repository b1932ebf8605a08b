#pragma once
// The MCP half of the loopback tool-provider fake: a streamable-HTTP MCP
// endpoint that answers `initialize`, the JSON-RPC `tools/list` call and
// `tools/call` (whose text is the tool's name and its arguments) behind a
// bearer check,
// with replies the test scripts (server errors, rate limits, hangs, HTML
// pages). It adds no server of its own: its routes go onto an HttpServer that
// may serve the provider's OAuth endpoints as well, so one fake is one
// provider.
#include "fakes/http_server.hpp"

#include <deque>
#include <memory>
#include <mutex>

namespace kelo::test {

class ProviderMcp {
 public:
  explicit ProviderMcp(std::string path = "/mcp");

  // The endpoint's path, and its address on a server.
  const std::string& path() const { return path_; }
  std::string url(const HttpServer& server) const { return server.base_url() + path_; }

  // Bearer tokens the endpoint accepts ("mcp-access" by default). A request
  // without one of them gets 401.
  void accept_token(std::string token);
  // Stops accepting `token` (a token the provider revoked or let expire).
  void reject_token(const std::string& token);
  // The WWW-Authenticate value of its 401 (Bearer error="invalid_token" by default).
  void set_challenge(std::string challenge);
  // The `tools` array of the `tools/list` result (three tools by default).
  void set_tools(nlohmann::json tools);
  // Replies for the next POSTs to the endpoint, in order, before the bearer
  // check; afterwards the endpoint answers normally again.
  void script(Reply reply);
  // The answer to a GET of the endpoint, as a reachability probe sees it
  // (405, as an MCP server without an event stream answers, by default).
  void set_get_reply(Reply reply);

  // The requests this endpoint received, in order.
  std::vector<RecordedRequest> requests(const HttpServer& server) const;

  // The reply for a request on the endpoint's path; nothing for other paths,
  // which the caller answers itself.
  std::optional<Reply> answer(const RecordedRequest& r);

 private:
  Reply post(const RecordedRequest& r);

  std::string path_;
  mutable std::mutex m_;
  std::vector<std::string> tokens_{"mcp-access"};
  nlohmann::json tools_;
  std::deque<Reply> script_;
  std::string challenge_ = "Bearer error=\"invalid_token\"";
  Reply get_reply_;
};

// Serves `mcp` on `server`: requests on its path go to it, every other
// request to `rest` (404 without one).
void add_mcp_routes(HttpServer& server, std::shared_ptr<ProviderMcp> mcp, HttpServer::Handler rest = {});

// A tool entry as `tools/list` lists it.
nlohmann::json mcp_tool(const std::string& name, const std::string& description = "");

}  // namespace kelo::test
