#pragma once
// What the built-in mail and Plaid tool sets reach the outside with: the
// services' addresses (settings with the public defaults; tests point them at
// loopback fakes), one HTTP client per tool set, the clock, and where the
// token refresh finds its own copy of the provider catalogue.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class thread_pool;
}
namespace kelo::http {
class HttpClient;
}

namespace kelo::mcp {

struct ToolServiceAddresses {
  std::string gmail_api = "https://gmail.googleapis.com";
  std::string google_token = "https://oauth2.googleapis.com";
  std::string plaid_sandbox = "https://sandbox.plaid.com";
  std::string plaid_development = "https://development.plaid.com";
  std::string plaid_production = "https://production.plaid.com";
  std::string plaid_link = "https://cdn.plaid.com";

  // Every service at one base, each under a path of its own.
  static ToolServiceAddresses all_at(const std::string& base) {
    return {base, base, base + "/sandbox", base + "/development", base + "/production", base + "/link"};
  }
};

// The dispatcher serves one call at a time: a stalled service must not stall
// every tool for longer than this.
inline constexpr std::chrono::seconds kToolRequestTimeout{30};

struct ToolSetContext {
  ToolServiceAddresses addresses;
  std::shared_ptr<Clock> clock;
  // The mail tools' client and the Plaid tools' client: requests made for
  // the agent, so the application's pass the user's domain firewall.
  std::shared_ptr<http::HttpClient> gmail_http;
  std::shared_ptr<http::HttpClient> plaid_http;
  // The mail token's inline refresh: Kelo's own request, outside the firewall.
  std::shared_ptr<http::HttpClient> token_http;
  // Remote providers' MCP endpoints, called for the agent; none: remote
  // providers' tools are not discovered.
  std::shared_ptr<http::HttpClient> mcp_http;
  // Told when a remote provider's server asks for a wider scope than its
  // token carries (403 insufficient_scope): the provider's next
  // authorization asks for it.
  std::function<void(const std::string& provider_id, const std::string& scope)> wider_scope_requested;
  // A remote provider's server rejected its access token (401 during a
  // call): the refreshed token, or why there is none.
  std::function<Task<Result<std::string>>(std::string provider_id, std::string rejected_access)> refresh_remote_token;
  // Where local MCP servers run and find their programs; an empty home is
  // the user's home, an empty path list Kelo's own PATH.
  std::filesystem::path local_server_home;
  std::string local_server_path;
  // The token refresh loads a catalogue of its own from these.
  std::string_view compiled_catalogue;
  std::filesystem::path provider_file;
  // Every request's bound.
  std::chrono::milliseconds request_timeout = kToolRequestTimeout;
  // Where clients made for one command (the live test's) run their requests.
  boost::asio::thread_pool* blocking = nullptr;
  // The live test's bound on each of its requests.
  std::chrono::milliseconds live_test_timeout{10'000};
  // The brand-icon service: a provider's logo is "<origin>/<icon slug>".
  std::string icon_origin;
};

}  // namespace kelo::mcp
