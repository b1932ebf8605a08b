#pragma once
// The local end of the bank Connect flow: a listener on 127.0.0.1 that serves
// the launcher page and takes the browser's callback, handing the pair
// (enrollment id, access token) once to the waiting side. Both routes carry
// the flow's own random state, so no other page can plant a pair; the pair
// arrives in a POST body, never in an address.
#include "core/channels.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "teller/settings.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::teller {

struct CallbackPair {
  std::string enrollment_id;
  std::string access_token;
  CallbackPair() = default;
  CallbackPair(std::string id, std::string token) : enrollment_id(std::move(id)), access_token(std::move(token)) {}
  CallbackPair(CallbackPair&&) noexcept = default;
  CallbackPair& operator=(CallbackPair&&) noexcept = default;
  ~CallbackPair();
};

// The one-shot channel of the pair: dropping the sender unsent closes it.
using EnrollmentSender = OneShotSender<CallbackPair>;
using EnrollmentReceiver = OneShotReceiver<CallbackPair>;

struct StartedCallback {
  std::uint16_t port = 0;
  // "http://localhost:{port}/teller/start?state={state}"
  std::string start_url;
  std::optional<EnrollmentReceiver> receiver;
};

// Binds the first free port of the settings' range, renders the page and
// starts the listener for `lifetime`.
Result<StartedCallback> start_teller_callback_server(asio::any_io_executor ex, const TellerEnv& env,
                                                     std::string app_id, std::chrono::seconds lifetime);

// The launcher page: the application id and the state are written as script
// string literals, the connect host as an attribute; one pass over the
// template, so nothing inserted is read as a placeholder.
std::string render_teller_connect_page(std::string_view app_id, std::uint16_t port, std::string_view state,
                                       std::string_view connect_host);
std::string teller_success_page();

// A JSON string literal that is also safe inside a script element.
std::string script_string_literal(std::string_view text);

// 32 random bytes, URL-safe Base64.
std::string new_flow_state();

// What one request gets: its reply and, for a callback that carries the
// state and both values, the pair to hand on.
struct CallbackReply {
  std::string reply;
  std::optional<CallbackPair> pair;
};
// Routes one request read whole; `state_ok` says whether a given state is the
// flow's own and unspent.
CallbackReply route_teller_request(std::string_view method, std::string_view target, std::string_view body,
                                   const std::string& page, const std::function<bool(std::string_view)>& state_ok);

}  // namespace kelo::teller
