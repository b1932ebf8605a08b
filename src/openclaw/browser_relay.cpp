/*
 * Asks the browser relay over loopback HTTP whether its extension is connected. The probe sends
 * one request to the URL in the settings and hands the reply's body to a separate check that needs
 * no network.
 */
#include "openclaw/browser_relay.hpp"

#include "core/http_client.hpp"
#include "openclaw/config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelo::openclaw {

std::string relay_status_url(std::uint16_t executor_port) {
  return fmt::format("http://127.0.0.1:{}/extension/status", relay_port_for(executor_port));
}

Task<bool> relay_reports_connected(asio::thread_pool& pool, const BrowserRelaySettings& settings) {
  http::ClientOptions options;
  options.timeout = settings.limit;
  // A client for this one request, dropped afterwards.
  http::HttpClient client(pool, options);
  http::Request request;
  request.url = settings.status_url;
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return false;
  co_return relay_body_says_connected(reply->body);
}

asio::thread_pool& relay_probe_pool(const asio::any_io_executor& ex) { return side_pool(ex, "browser relay probe", 1); }

bool relay_body_says_connected(std::string_view body) {
  // With exceptions off, malformed or empty text parses to a discarded value, which the object
  // test below turns into false.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return false;
  auto it = value.find("connected");
  // The type test must precede the read, since get throws on a non-boolean: 1 or "true" gives
  // false.
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace kelo::openclaw
