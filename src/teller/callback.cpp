/*
 * Runs a short-lived local HTTP listener that takes a bank login from the browser back to the app.
 * Starting it binds a port, makes a random state, renders the launcher page with both and returns
 * the start address with a receiver. The browser fetches that page, and its script posts the
 * access token and enrollment id back along with the state. Each connection is parsed, routed to a
 * fixed set of replies and closed. The first accepted pair takes the single sender and spends the
 * state, after which neither the page nor a second pair is accepted.
 */
#include "teller/callback.hpp"

#include "core/text.hpp"
#include "core/base64.hpp"
#include "core/logging.hpp"
#include "core/loopback.hpp"
#include "core/url.hpp"
#include "teller/credentials.hpp"

#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

namespace kelo::teller {

namespace callback_detail {

constexpr std::string_view kLogTarget = "kelo_lib::teller::callback";
// Passed to the request reader as its cap; a request that is not read completely gets the 400
// reply.
constexpr std::size_t kMaxRequestBytes = 8192;

constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

// The sender behind the listener's and the connections' shared lock, and the
// flow's state, spent with the hand-over.
struct Slot {
  // Guards the members below; connections lock it while they route, because routing reads the
  // state and may take the sender.
  AsyncMutex mutex;
  std::optional<EnrollmentSender> sender;
  std::string state;
  // Once set, the state check fails even for the right value, so the start page is refused as well
  // as the callback.
  bool spent = false;
};

// The names between double underscores are marks that render_teller_connect_page fills. APP and
// STATE have no quotes here because their fills bring their own. The script returns the token
// through a hidden form's POST, which keeps it out of the address and the browser history.
constexpr std::string_view kLauncherPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kelo &mdash; Connect Bank</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:linear-gradient(135deg,#0f172a,#1e293b);color:#e2e8f0;font-family:system-ui,-apple-system,sans-serif}
.card{max-width:400px;width:100%;box-sizing:border-box;text-align:center;padding:32px;border-radius:16px;background:rgba(15,23,42,.6)}
.icon{font-size:40px}
.spin{width:32px;height:32px;margin:16px auto;border:3px solid #334155;border-top-color:#10b981;border-radius:50%;animation:turn .8s linear infinite}
@keyframes turn{to{transform:rotate(360deg)}}
#retry{display:none;background:#10b981;color:#fff;border:0;border-radius:8px;padding:10px 20px;font-size:15px;cursor:pointer}
#msg{color:#94a3b8}
#err{color:#f87171;display:none}
</style>
</head>
<body>
<div class="card">
<div class="icon">&#127970;</div>
<h1>Connect Your Bank</h1>
<p>Opening Teller Connect&hellip;</p>
<div class="spin" id="spin"></div>
<button id="retry" onclick="tc&&tc.open()">Open Connection</button>
<p id="msg"></p>
<p id="err"></p>
<form id="done" method="POST" action="/teller/callback" style="display:none">
<input type="hidden" name="state"><input type="hidden" name="accessToken"><input type="hidden" name="enrollmentId">
</form>
</div>
<script src="__CONNECT_HOST__/connect/connect.js"></script>
<script>
var tc;
(function () {
  var APP = __APP_ID__;
  var STATE = __STATE__;
  var CB = "http://localhost:__PORT__/teller/callback";
  function showErr(message) {
    document.getElementById("spin").style.display = "none";
    var err = document.getElementById("err");
    err.style.display = "block";
    err.textContent = message;
  }
  try {
    tc = TellerConnect.setup({
      applicationId: APP,
      environment: "development",
      onInit: function () { tc.open(); },
      onSuccess: function (event) {
        var token = event.accessToken;
        var id = (event.enrollment && event.enrollment.id) ? event.enrollment.id : "";
        var form = document.getElementById("done");
        form.action = CB;
        form.elements.namedItem("state").value = STATE;
        form.elements.namedItem("accessToken").value = token;
        form.elements.namedItem("enrollmentId").value = id;
        form.submit();
      },
      onExit: function () {
        document.getElementById("spin").style.display = "none";
        document.getElementById("msg").textContent = "Cancelled.";
        document.getElementById("retry").style.display = "inline-block";
      }
    });
  } catch (e) {
    showErr("Teller Connect failed to initialize: " + e.message);
  }
})();
</script>
</body>
</html>
)PAGE";

constexpr std::string_view kSuccessPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kelo - Bank Connected</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:linear-gradient(135deg,#0f172a,#1e293b);color:#e2e8f0;font-family:system-ui,-apple-system,sans-serif}
.card{max-width:400px;width:100%;box-sizing:border-box;text-align:center;padding:32px;border-radius:16px;background:rgba(15,23,42,.6)}
.hint{color:#64748b;font-size:13px}
</style>
</head>
<body>
<div class="card">
<svg width="64" height="64" viewBox="0 0 64 64" xmlns="http://www.w3.org/2000/svg"><circle cx="32" cy="32" r="30" fill="#10b981"/><path d="M19 33l9 9 17-19" fill="none" stroke="#fff" stroke-width="5" stroke-linecap="round" stroke-linejoin="round"/></svg>
<h1>Bank Connected</h1>
<p>Your bank account has been linked to Kelo.<br>Return to the app to continue.</p>
<p class="hint">You can close this tab.</p>
</div>
<script>setTimeout(function() { window.close(); }, 3000);</script>
</body>
</html>
)PAGE";

std::string ok_reply(std::string_view page) {
  // Content-Length must count bytes, which is what size() gives; the page goes in as an argument,
  // so its braces are not read as format fields.
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     page.size(), page);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string value_of(const url::QueryMap& map, std::string_view first, std::string_view second) {
  // The first spelling wins whenever it is present, even with an empty value; the second is tried
  // only when the first is absent.
  if (auto it = map.find(std::string(first)); it != map.end()) return it->second;
  if (auto it = map.find(std::string(second)); it != map.end()) return it->second;
  return {};
}

// "+" is a space in a submitted form; the query reader keeps it.
std::string form_to_query(std::string_view body) {
  // The leading "?" makes the body look like a request target for the shared query reader. "a=x+y"
  // becomes "?a=x y", while a plus sent as %2B is left for that reader to decode.
  std::string q = "?";
  for (char c : body) q += c == '+' ? ' ' : c;
  return q;
}

bool state_equal(std::string_view given, std::string_view expected) {
  // An empty expected state matches nothing. The sizes are compared first because CRYPTO_memcmp
  // reads the same count from both sides; its running time does not depend on where the bytes
  // differ.
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

Task<void> handle_teller_callback(loopback::tcp::socket socket, std::shared_ptr<Slot> slot,
                                  std::shared_ptr<const std::string> page, std::shared_ptr<Clock> clock,
                                  std::chrono::seconds limit) {
  loopback::HttpRequest request;
  auto read = co_await loopback::read_http_request(socket, *clock, limit, kMaxRequestBytes, request);
  if (read != loopback::ReadOutcome::Complete) {
    co_await loopback::write_and_close(socket, std::string(kBadRequest));
    co_return;
  }
  CallbackReply routed;
  std::optional<EnrollmentSender> sender;
  {
    // Checking the state and taking the sender happen under one lock, so of two valid posts
    // arriving together only one can hand over its pair. The lock is released before the socket is
    // written.
    auto guard = co_await slot->mutex.lock();
    auto state_ok = [&slot](std::string_view given) { return !slot->spent && state_equal(given, slot->state); };
    routed = route_teller_request(request.method, request.target, request.body, *page, state_ok);
    // A routed pair with no sender left is dropped. Moving from an optional leaves it engaged,
    // hence the explicit reset.
    if (routed.pair && slot->sender) {
      sender = std::move(slot->sender);
      slot->sender.reset();
      slot->spent = true;
    }
  }
  // The raw form still holds the token; the routed pair has its own copy by now.
  wipe(request.body);
  // The browser gets its answer before the waiting task is woken, so the page does not wait for
  // the login to be saved.
  co_await loopback::write_and_close(socket, std::move(routed.reply));
  if (sender && routed.pair) sender->send(std::move(*routed.pair));
  boost::system::error_code ignore;
  socket.close(ignore);
}

}  // namespace callback_detail

namespace cbd = callback_detail;

CallbackPair::~CallbackPair() { wipe(access_token); }

std::string script_string_literal(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, line separators that older JavaScript does not
    // allow inside a string literal.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string render_teller_connect_page(std::string_view app_id, std::uint16_t port, std::string_view state,
                                       std::string_view connect_host) {
  // Each value is escaped for the place it lands in: script literals for the id and state, plain
  // digits for the port, and HTML escaping for the host inside the src attribute.
  const std::array<std::pair<std::string_view, std::string>, 4> fills = {{
      {"__APP_ID__", script_string_literal(app_id)},
      {"__STATE__", script_string_literal(state)},
      {"__PORT__", std::to_string(port)},
      {"__CONNECT_HOST__", text::html_escape(connect_host)},
  }};
  std::string_view tpl = cbd::kLauncherPage;
  std::string out;
  out.reserve(tpl.size() + app_id.size() * 2 + 64);
  std::size_t i = 0;
  // One pass over the template, not repeated replacement: inserted values are not scanned again,
  // so an app id containing "__PORT__" stays as it is. An underscore that starts no mark is copied
  // like any other character.
  while (i < tpl.size()) {
    bool filled = false;
    if (tpl[i] == '_') {
      for (const auto& [mark, value] : fills) {
        if (tpl.substr(i, mark.size()) == mark) {
          out += value;
          i += mark.size();
          filled = true;
          break;
        }
      }
    }
    if (!filled) out += tpl[i++];
  }
  return out;
}

std::string teller_success_page() { return std::string(cbd::kSuccessPage); }

std::string new_flow_state() {
  std::array<std::uint8_t, 32> bytes{};
  // Returns an empty text when OpenSSL has no random bytes to give, and the listener then refuses
  // to start. The URL alphabet lets the state go into the start address without further escaping.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return base64::encode_url(bytes);
}

CallbackReply route_teller_request(std::string_view method, std::string_view target, std::string_view body,
                                   const std::string& page, const std::function<bool(std::string_view)>& state_ok) {
  CallbackReply out;
  // A prefix test, so a target with a query also lands here; that query is not read.
  if (cbd::starts_with(target, "/teller/callback")) {
    // The pair travels only in a form's body.
    if (method != "POST") {
      out.reply = std::string(cbd::kBadRequest);
      return out;
    }
    auto fields = url::parse_query_string(cbd::form_to_query(body));
    auto state = fields.find("state");
    // The state is checked before the token is looked at, and a missing state gets the same 403 as
    // a wrong one.
    if (state == fields.end() || !state_ok(state->second)) {
      out.reply = std::string(cbd::kForbidden);
      return out;
    }
    std::string token = cbd::value_of(fields, "accessToken", "access_token");
    std::string id = cbd::value_of(fields, "enrollmentId", "enrollment_id");
    // The two values have been copied out, so every parsed field is wiped, whatever its name.
    for (auto& [k, v] : fields) wipe(v);
    out.reply = cbd::ok_reply(cbd::kSuccessPage);
    // Both values are needed for a pair. Without one the caller leaves the sender in place and the
    // state unspent, so a later post can still succeed.
    if (!token.empty() && !id.empty()) out.pair.emplace(std::move(id), std::move(token));
    wipe(token);
    return out;
  }
  if (method != "GET") {
    out.reply = std::string(cbd::kBadRequest);
    return out;
  }
  // Matches the bare path or the path with a query, so "/teller/starting" falls through to the
  // 404.
  if (target == "/teller/start" || cbd::starts_with(target, "/teller/start?")) {
    auto query = url::parse_query_string(target);
    auto state = query.find("state");
    // The page contains the state, so it is shown only to a request that already knows it.
    if (state == query.end() || !state_ok(state->second)) {
      out.reply = std::string(cbd::kForbidden);
      return out;
    }
    out.reply = cbd::ok_reply(page);
    return out;
  }
  // Browsers ask for this on their own; an empty 204 answers them without an error.
  if (target == "/favicon.ico") {
    out.reply = std::string(cbd::kNoContent);
    return out;
  }
  out.reply = std::string(cbd::kNotFound);
  return out;
}

Result<StartedCallback> start_teller_callback_server(asio::any_io_executor ex, const TellerEnv& env,
                                                     std::string app_id, std::chrono::seconds lifetime) {
  auto log = log::get(cbd::kLogTarget);
  const auto& s = env.settings;
  // The last port in the message is first plus count minus one: first 9000 and count 3 would read
  // 9000-9002.
  auto bound = loopback::bind_first_free(
      ex, s.first_port, s.port_count,
      fmt::format("Could not bind Teller callback server to any port in {}-{}", s.first_port,
                  s.first_port + s.port_count - 1));
  if (!bound) return Error{bound.error()};
  // Kept now because `bound` is moved into the server below, and both the page and the start
  // address need the port.
  std::uint16_t port = bound->port;
  log->info("[TellerCallback] Listening on localhost:{}", port);
  auto slot = std::make_shared<cbd::Slot>();
  slot->state = new_flow_state();
  if (slot->state.empty()) return Error{"no random bytes for the flow's state"};
  // Rendered once, after the port and state are known, and shared read-only by the connections.
  auto page = std::make_shared<const std::string>(render_teller_connect_page(app_id, port, slot->state, s.connect_host));
  auto [sender, receiver] = make_oneshot<CallbackPair>();
  // The sending half stays with the listener and the receiving half goes to the caller, who may
  // wait on it after this function has returned.
  slot->sender.emplace(std::move(sender));

  StartedCallback started;
  started.port = port;
  started.start_url = fmt::format("http://localhost:{}/teller/start?state={}", port, slot->state);
  started.receiver.emplace(std::move(receiver));

  loopback::ServeOptions options;
  options.clock = env.clock;
  options.lifetime = lifetime;
  options.log_target = std::string(cbd::kLogTarget);
  options.log_prefix = "[TellerCallback]";
  auto clock = env.clock;
  auto limit = s.request_timeout;
  // The captures are shared pointers and plain values, and each connection gets its own copies.
  // The slot and page therefore live as long as the listener or any open connection needs them.
  loopback::ConnectionFn on_connection = [slot, page, clock, limit](loopback::tcp::socket socket) {
    return cbd::handle_teller_callback(std::move(socket), slot, page, clock, limit);
  };
  // Serving runs detached on a strand of its own, so the call returns at once and the listener
  // ends by its own lifetime, not with `started`.
  spawn_detached(asio::make_strand(ex), loopback::serve(std::move(*bound), std::move(options), std::move(on_connection)));
  return started;
}

}  // namespace kelo::teller
