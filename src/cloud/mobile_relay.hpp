#pragma once
// The desktop's end of the phone relay: one outgoing WebSocket to the cloud
// service's relay endpoint, greeted with the device's identity, kept alive
// with pings, answering the phone's command frames under a rate limit, and
// reconnecting with backoff. The task keeps the token it was started with.
#include "cloud/cloud_state.hpp"
#include "core/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::cloud {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Answers one phone command (the runner's side of the desktop: see
// agent/mobile_commands.hpp); never fails, a failure is {"error": text}.
using MobileCommands = std::function<Task<nlohmann::json>(std::string command, nlohmann::json params)>;
// Answers one webhook delivery frame the service forwards (see
// webhooks/webhooks.hpp) with what became of it.
using WebhookDeliveries = std::function<Task<nlohmann::json>(nlohmann::json frame)>;

struct RelayOptions {
  std::string url;  // cloud_relay_url: "wss://host/desktop/relay" (ws:// on loopback in tests)
  std::string token;
  MobileCommands commands;
  // Where webhook deliveries go; none refuses them.
  WebhookDeliveries deliveries;
  std::shared_ptr<Clock> clock;
  CloudFiles files;
  // Trusted besides the system's roots (a PEM file); empty: none.
  std::string ca_file;
  // The device name's environment; the process's own when empty.
  EnvLookup env;
  // Connecting, TLS and WebSocket handshakes each end within this.
  std::chrono::seconds handshake_timeout{30};
};

// The relay's options for the session's relay endpoint and files, serving
// `commands` and `deliveries` with `token`.
RelayOptions relay_options_for(const CloudState& s, std::string token, MobileCommands commands,
                               WebhookDeliveries deliveries, std::shared_ptr<Clock> clock);

// Starts the relay task unless the slot holds one (caller holds its lock);
// writes relay_token.json and, where it is missing or damaged, device.json
// first. A file that cannot be written is the error ("Could not save … to
// <file>: <reason>") and no task starts.
Status start_mobile_relay(RelaySlot& slot, asio::any_io_executor ex, RelayOptions options);
// Stops the running task, if any (caller holds the slot's lock).
void stop_mobile_relay(RelaySlot& slot);

// The id in device.json; a missing or damaged file is replaced by a fresh
// id, whose write's failure is the error.
Result<std::string> load_device_id(const CloudFiles& files);
std::string device_display_name(const EnvLookup& env);

// ---- the rate limit ----

struct RateLimitEntry {
  Clock::Steady::time_point window_start;
  std::uint32_t count = 0;
};

// 30 commands per fixed 60-second window of one entry.
bool mobile_rate_limit_check(RateLimitEntry& entry, Clock::Steady::time_point now);

// Per phone client and for the whole relay (60 per 60 s); expired entries
// are dropped, so invented client ids cannot grow the table.
class RelayRateLimiter {
 public:
  bool admit(const std::string& client_id, Clock::Steady::time_point now);
  std::size_t size() const { return clients_.size(); }

 private:
  RateLimitEntry relay_;
  std::map<std::string, RateLimitEntry> clients_;
  Clock::Steady::time_point last_sweep_{};
};

// ---- frames ----

// The request id is a non-empty string or a number, echoed back unchanged
// (a number stays a number); null when the frame named none that is usable.
struct InboundCommand {
  json req_id;
  std::string cmd;
  json params;
  std::string client_id;
};

// The largest message the relay reads whole; a longer one is read to its
// end and discarded, and only its first kReqIdWindowBytes are kept to find
// whom to answer.
inline constexpr std::size_t kMaxInboundBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kReqIdWindowBytes = 64 * 1024;

// What one inbound payload asks for: a pong, a command, a webhook delivery
// the cloud service forwards (Delivery: the whole frame in `command.params`,
// answered with delivery_result_frame), an error answer to
// a malformed one (Invalid: `command.req_id` and the `problem` to answer
// with; a command whose req_id is missing or unusable is answered with a
// null req_id), or nothing, when the payload is not a command at all
// (Ignore: `problem` says why, for the log).
struct Inbound {
  enum class Kind { Ignore, Ping, Command, Invalid, Delivery } kind = Kind::Ignore;
  InboundCommand command;
  std::string problem;
};
Inbound read_inbound(std::string_view payload);
// A message of `size` bytes over kMaxInboundBytes, of which `head` is the start.
Inbound read_oversized(std::string_view head, std::uint64_t size);
// The top-level "req_id" of a JSON object text when it is a non-empty string
// or a number, read only as far as the text is well formed; null when it is
// not found by then.
json find_req_id(std::string_view text);

std::string hello_frame(const std::string& device_id, const std::string& device_name);
std::string reply_frame(const json& data, const json& req_id);
// The relay's own answer to a command it did not dispatch.
std::string error_frame(const json& req_id, const std::string& error);
std::string refusal_frame(const json& req_id);
// {"type": "webhook_result", "delivery_id", "result"}: what became of a delivery.
std::string delivery_result_frame(const json& delivery, const json& result);
// The relay URL with "?token=" and the token percent-encoded.
std::string relay_connect_url(const std::string& base, const std::string& token);

}  // namespace kelo::cloud
