// A stand-in for the outside agent gateway, started the way the launcher
// starts the real one (`node <entry> gateway run --port P ...`). Like the real
// one it takes its token from `gateway.auth.token` in
// $OPENCLAW_STATE_DIR/openclaw.json, else from OPENCLAW_GATEWAY_TOKEN. It
// speaks the gateway's protocol, checks the token and the device proof, and
// takes orders on a control port (FAKE_GATEWAY_CONTROL_PORT): scripted events,
// refusals, stalls, closes, crashes. From the start it can also exit at once
// (FAKE_GATEWAY_EXIT: the status) or listen only once a file exists
// (FAKE_GATEWAY_LISTEN_AFTER: its path), and write a file of that name in
// /tmp (FAKE_GATEWAY_TMP_FILE). Single-threaded.
#include "openclaw/frames.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace kelo::openclaw;

namespace fake_gateway {

// Runs up to three listeners on one io_context, for WebSocket clients, the HTTP relay status and a
// control port that takes one JSON command per line; their coroutines share one global state on
// one thread, so it needs no lock. A WebSocket session sends a challenge, checks the connect
// request against it, and only then passes requests on to be handled. Control commands change the
// state the sessions read, or push frames into accepted connections. Data frames to a client go
// through its connection's outbox, which keeps them in order. The port and the token must be set
// before the listeners start.
struct Conn {
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::string role;
  // The nonce a device proof on this connection must carry and sign; it stays empty when the
  // script leaves the challenge out.
  std::string nonce;
  std::string device_id;  // the identity the connection presented
  // Set once the connect request has been answered with hello-ok; until then control commands that
  // pick their targets skip this connection.
  bool accepted = false;
  // Texts waiting to be written, oldest first; a leading 0x01 byte marks one that goes out as a
  // binary message without that byte.
  std::list<std::string> outbox;
  // True while one flush coroutine drains the outbox, so that a second one leaves at once.
  bool writing = false;
  // Set by a failed write or at the session's end; what is still queued is then never written.
  bool dead = false;
};

// Coroutines give way to each other only at a co_await, so code between two of them sees and
// changes this state undisturbed. The recorded lists are not cleared during a run: a test that
// wants only the new entries has to compare with an earlier answer.
struct State {
  std::string token;
  std::uint16_t port = 0;
  // Each session copies this when it starts, so a new script reaches later connections and leaves
  // the open ones as they are.
  json script = json::object();
  json connects = json::array();
  json aborts = json::array();
  json invoke_results = json::array();
  json chat_sends = json::array();
  // Ids sent to nodes and not yet answered. The first accepted result removes its id, so a second
  // result for it is refused.
  std::set<std::string> open_invokes;
  // Invokes whose result a control session waits for: cancelled on arrival.
  std::map<std::string, std::shared_ptr<asio::steady_timer>> invoke_waits;
  // Connections from the WebSocket handshake to their end, accepted or not.
  std::vector<std::shared_ptr<Conn>> conns;
  bool relay_connected = false;
  // A raw status body in place of {"connected": …}, and a delay before it.
  std::optional<std::string> relay_body;
  int relay_delay_ms = 0;
  std::uint64_t relay_requests = 0;
  // How chat.send is answered: "normal", "error", "silent", "odd_run_id",
  // "no_run_id" or "open" (acknowledged, the run never ends).
  std::string chat_mode = "normal";
  // One counter for the events of all connections: when several are open, a single client can see
  // gaps in its numbers.
  std::uint64_t seq = 0;
  std::uint64_t runs = 0;
  // Runs of "open" mode still going, with their session key.
  std::map<std::string, std::string> open_runs;
  // "held": chat.abort is recorded and left unanswered until the control's
  // {"cmd": "abort", "mode": "answer"} answers the held ones.
  std::string abort_mode = "answer";
  // Holds the connection weakly, so an abort left unanswered does not keep a closed connection's
  // object alive.
  struct HeldAbort {
    std::weak_ptr<Conn> conn;
    std::string id;
    json params;
  };
  std::vector<HeldAbort> held_aborts;  // `sessions.usage` answers, by the session key asked for (the control's
  // "session_usage" sets one); an unknown key has no sessions, as on the
  // real gateway.
  std::map<std::string, json> session_usage;
};

State g;

// Gives two digits for each byte, high half first: the byte 0xA7 becomes "a7", and 16 bytes make a
// text of 32 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Wall-clock time since the epoch, because the value goes out in the challenge; a steady clock's
// reading would mean nothing to another process.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Writes go through one queue per connection: Beast allows one write at a time.
asio::awaitable<void> flush(std::shared_ptr<Conn> c) {
  // The text was queued before this coroutine was spawned, so the flush already running picks it
  // up in its own loop.
  if (c->writing) co_return;
  c->writing = true;
  while (!c->outbox.empty() && !c->dead) {
    // Taken out of the queue into this coroutine's frame, because the write only refers to the
    // bytes and they must stay in place until it completes.
    std::string text = std::move(c->outbox.front());
    c->outbox.pop_front();
    // JSON text cannot begin with 0x01, so the mark does not collide with the frames built here.
    bool binary = text.rfind("\x01", 0) == 0;
    if (binary) text.erase(0, 1);
    c->ws.text(!binary);
    c->ws.binary(binary);
    boost::system::error_code ec;
    co_await c->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) c->dead = true;
  }
  c->writing = false;
}

// Returns without waiting for the write. The spawned flush holds the connection's shared pointer,
// so the object outlives the session if a write is still under way.
void send(const std::shared_ptr<Conn>& c, std::string text) {
  c->outbox.push_back(std::move(text));
  asio::co_spawn(c->ws.get_executor(), flush(c), asio::detached);
}

void send_event(const std::shared_ptr<Conn>& c, const std::string& name, json payload) {
  json f{{"type", "event"}, {"event", name}, {"payload", std::move(payload)}, {"seq", ++g.seq}};
  send(c, f.dump());
}

// `ok` decides under which member the last argument travels: "payload" on success, "error" on
// refusal.
void reply(const std::shared_ptr<Conn>& c, const std::string& id, bool ok, json payload_or_error) {
  json f{{"type", "res"}, {"id", id}, {"ok", ok}};
  if (ok) {
    f["payload"] = std::move(payload_or_error);
  } else {
    f["error"] = std::move(payload_or_error);
  }
  send(c, f.dump());
}

json error_obj(const std::string& code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// Checks a connect request the way the gateway does; an empty text accepts.
std::string check_connect(const std::shared_ptr<Conn>& c, const json& req) {
  if (req.value("type", "") != "req" || req.value("method", "") != "connect") return "first request must be connect";
  const json& p = req.value("params", json::object());
  if (!p.is_object()) return "invalid connect params";
  auto minp = p.value("minProtocol", 0u), maxp = p.value("maxProtocol", 0u);
  // The client's range must include 3: 2 to 4 passes, 4 to 5 does not. A missing bound counts as
  // 0, so leaving out maxProtocol is a mismatch.
  if (minp > 3 || maxp < 3) return "protocol mismatch";
  std::string token = p.contains("auth") ? p["auth"].value("token", "") : "";
  if (token != g.token) return "unauthorized: gateway token mismatch";
  std::string role = p.value("role", "operator");
  if (role != "operator" && role != "node") return "invalid role";
  // Stored before the device checks, so a refused connection can have a role too; the `accepted`
  // flag is what keeps it out of the targets.
  c->role = role;
  // An operator may connect with the token alone; a node must prove a device identity, since its
  // later results are matched against that id.
  if (!p.contains("device")) {
    if (role == "node") return "device identity required";
    return {};
  }
  const json& d = p["device"];
  auto pub = base64url_decode(d.value("publicKey", ""));
  auto sig = base64url_decode(d.value("signature", ""));
  // Ed25519 sizes: a raw public key has 32 bytes and a signature 64. Text that does not decode
  // fails here as well.
  if (!pub || pub->size() != 32) return "device public key invalid";
  if (!sig || sig->size() != 64) return "device signature invalid";
  // The id is not free to choose: it has to be the SHA-256 of the raw key bytes, in hex.
  if (d.value("id", "") != sha256_hex(pub->data(), pub->size())) return "device id does not match public key";
  // Ties the proof to this connection's challenge; one signed for another nonce is refused.
  if (d.value("nonce", "") != c->nonce) return "device nonce mismatch";
  const json& client = p.value("client", json::object());
  std::vector<std::string> scopes = p.value("scopes", std::vector<std::string>{});
  // Rebuilds the signed text from the request's own fields together with the token and the nonce.
  // A client that signed a different role, scope list or time than it sent fails the verification.
  auto text = signed_device_text(d.value("id", ""), client.value("id", ""), client.value("mode", ""), role, scopes,
                                 d.value("signedAt", std::uint64_t{0}), token, c->nonce);
  if (!verify_ed25519(*pub, text, *sig)) return "device signature invalid";
  // Kept only after the signature has verified, so a non-empty device id on a connection is a
  // proven one.
  c->device_id = d.value("id", "");
  return {};
}

// The session goes on reading during the wait, so a later request can be answered before this one.
// The frame holds the connection until the text is queued.
asio::awaitable<void> delayed_send(std::shared_ptr<Conn> c, std::string text, int delay_ms) {
  asio::steady_timer t(c->ws.get_executor(), std::chrono::milliseconds(delay_ms));
  co_await t.async_wait(asio::use_awaitable);
  send(c, std::move(text));
}

// The reply is queued before the events, so the client learns that its abort was taken before it
// sees the runs end. Only the session key counts: a run id in the params does not narrow the
// choice.
void answer_abort(const std::shared_ptr<Conn>& c, const std::string& id, const json& params) {
  reply(c, id, true, {{"aborted", true}});
  // As the real gateway: every open run of the session ends aborted.
  const std::string session = params.is_object() ? params.value("sessionKey", "") : "";
  // Advances by hand, because erasing invalidates the iterator: a run of another session is
  // stepped over, an erased one yields its successor.
  for (auto it = g.open_runs.begin(); it != g.open_runs.end();) {
    if (it->second != session) {
      ++it;
      continue;
    }
    // Goes to the connection that asked for the abort, even when another connection started the
    // run.
    send_event(c, "chat", {{"runId", it->first}, {"sessionKey", session}, {"state", "aborted"}});
    send_event(c, "agent",
               {{"runId", it->first}, {"stream", "lifecycle"}, {"data", {{"phase", "end"}, {"aborted", true}}}});
    it = g.open_runs.erase(it);
  }
}

// Serves accepted connections only and never waits: answers are queued, and a delayed one gets its
// own coroutine. So one request cannot hold up the reading of the next.
void handle_request(const std::shared_ptr<Conn>& c, const json& req) {
  std::string id = req.value("id", "");
  std::string method = req.value("method", "");
  json params = req.value("params", json());
  if (method == "chat.send") {
    // The client's idempotency key becomes the run id, so a test knows the id before the answer
    // arrives.
    std::string run = params.is_object() && params.contains("idempotencyKey")
                          ? params["idempotencyKey"].get<std::string>()
                          : "run-" + std::to_string(++g.runs);
    // Recorded before the params are checked, so refused requests appear in the control's "state"
    // answer too.
    g.chat_sends.push_back(params);
    // As the real gateway: its own members only, the three it needs present.
    static const std::set<std::string> known{"sessionKey", "message", "thinking", "deliver", "attachments",
                                             "timeoutMs", "systemInputProvenance", "systemProvenanceReceipt",
                                             "idempotencyKey"};
    bool valid = params.is_object() && params.contains("sessionKey") && params.contains("message") &&
                 params.contains("idempotencyKey");
    if (valid) {
      // A single unknown member is enough to refuse the whole request.
      for (const auto& [k, _] : params.items()) valid = valid && known.contains(k);
    }
    if (!valid) {
      reply(c, id, false, error_obj("INVALID_REQUEST", "invalid chat.send params"));
      return;
    }
    const std::string session = params["sessionKey"].is_string() ? params["sessionKey"].get<std::string>() : "";
    // The modes come after the check of the params, so a malformed request is refused even in
    // "silent" mode.
    if (g.chat_mode == "silent") return;
    if (g.chat_mode == "error") {
      reply(c, id, false, error_obj("UNAVAILABLE", "agent busy"));
      return;
    }
    if (g.chat_mode == "odd_run_id") {
      // A number where the client expects text, to show how it copes with a run id of the wrong
      // type.
      reply(c, id, true, {{"runId", 42}, {"status", "started"}});
      return;
    }
    if (g.chat_mode == "no_run_id") {
      reply(c, id, true, {{"status", "started"}});
      return;
    }
    reply(c, id, true, {{"runId", run}, {"status", "started"}});
    if (g.chat_mode == "open") {
      // The run stays here until an abort for the same session key ends it; changing the chat mode
      // does not.
      g.open_runs.emplace(run, session);
      send_event(c, "agent", {{"runId", run}, {"stream", "lifecycle"}, {"data", {{"phase", "start"}}}});
      return;
    }
    // A normal run is over at once: a lifecycle start, then the final message, with no lifecycle
    // end event between or after them.
    send_event(c, "agent", {{"runId", run}, {"stream", "lifecycle"}, {"data", {{"phase", "start"}}}});
    send_event(c, "chat", {{"runId", run}, {"state", "final"}, {"message", {{"role", "assistant"}, {"text", "done"}}}});
    return;
  }
  if (method == "chat.abort") {
    g.aborts.push_back(params);
    // The abort is already recorded at this point, so a test can see that it arrived while its
    // client still waits.
    if (g.abort_mode == "held") {
      g.held_aborts.push_back({c, id, params});
      return;
    }
    answer_abort(c, id, params);
    return;
  }
  if (method == "node.invoke.result") {
    std::string inv = params.is_object() ? params.value("id", "") : "";
    // As the real gateway: the answer names the node it comes from, by the
    // device id that node connected with; anything else is refused unseen.
    if (!params.is_object() || !params.contains("nodeId") || !params["nodeId"].is_string()) {
      reply(c, id, false, error_obj("INVALID_REQUEST",
                                    "invalid node.invoke.result params: must have required property 'nodeId'"));
      return;
    }
    // A connection accepted without a device has an empty id, so no real node id matches it.
    if (params["nodeId"].get<std::string>() != c->device_id) {
      reply(c, id, false, error_obj("INVALID_REQUEST", "nodeId mismatch"));
      return;
    }
    // As the real gateway's schema: an `error` holds at most a `code` and a
    // `message`, each a non-empty text.
    if (auto e = params.find("error"); e != params.end() && !e->is_null()) {
      // Null counts as no error and an empty object passes; the loop stops at the first member
      // that breaks the rule.
      bool valid = e->is_object();
      for (auto m = e->begin(); valid && m != e->end(); ++m) {
        valid = (m.key() == "code" || m.key() == "message") && m->is_string() && !m->get<std::string>().empty();
      }
      if (!valid) {
        reply(c, id, false, error_obj("INVALID_REQUEST", "invalid node.invoke.result params: invalid error"));
        return;
      }
    }
    // The tests look at what the tool call answered.
    params.erase("nodeId");
    // Recorded before the invoke id is looked up, so results for unknown or already answered ids
    // can be seen as well.
    g.invoke_results.push_back(params);
    // Cancelling the timer wakes the waiting chain early; it reads the cancelled wait as
    // "answered" and an expired one as "timed out".
    if (auto w = g.invoke_waits.find(inv); w != g.invoke_waits.end()) {
      w->second->cancel();
      g.invoke_waits.erase(w);
    }
    // Erasing returns 0 for an id never sent or already answered, so a duplicate result is
    // refused. For a connection that is not a node the erase is not reached, and the id stays open
    // for the real one.
    if (c->role != "node" || !g.open_invokes.erase(inv)) {
      reply(c, id, false, error_obj("INVALID_REQUEST", "unknown invoke id"));
    } else {
      reply(c, id, true, json::object());
    }
    return;
  }
  if (method == "test.echo" || method == "test.reply") {
    int delay = params.is_object() ? params.value("delay_ms", 0) : 0;
    json frame;
    if (method == "test.echo") {
      frame = {{"type", "res"}, {"id", id}, {"ok", true}, {"payload", params.value("payload", json())}};
    } else {
      frame = params.value("frame", json::object());
      // The request's id replaces any scripted one, so the client can match the frame to its
      // request however odd the rest is.
      frame["id"] = id;
    }
    if (delay <= 0) {
      send(c, frame.dump());
    } else {
      asio::co_spawn(c->ws.get_executor(), delayed_send(c, frame.dump(), delay), asio::detached);
    }
    return;
  }
  if (method == "sessions.usage") {
    const std::string key = params.is_object() ? params.value("key", "") : "";
    json sessions = json::array();
    if (auto it = g.session_usage.find(key); it != g.session_usage.end()) {
      sessions.push_back({{"key", key}, {"usage", it->second}});
    }
    reply(c, id, true, {{"sessions", sessions}, {"totals", json::object()}});
    return;
  }
  // Leaves the request pending on a live connection, which is how a test reaches the client's
  // handling of a missing answer.
  if (method == "test.silent") return;
  reply(c, id, false, error_obj("INVALID_REQUEST", "unknown method: " + method));
}

// Queues the items in their order; one holding both members sends its text first, then its binary.
void send_scripted(const std::shared_ptr<Conn>& c, const json& items) {
  if (!items.is_array()) return;
  for (const auto& it : items) {
    if (it.contains("text")) send(c, it["text"].get<std::string>());
    if (it.contains("binary")) send(c, "\x01" + it["binary"].get<std::string>());
  }
}

// Lives as long as the connection: handshake, challenge, connect attempts, then requests. A failed
// read is the only way out of the loop, so the clean-up after it runs once.
asio::awaitable<void> session(tcp::socket socket) {
  auto c = std::make_shared<Conn>(std::move(socket));
  boost::system::error_code ec;
  co_await c->ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  g.conns.push_back(c);
  // A copy, so a script command arriving in the middle of the handshake cannot change this
  // connection's rules.
  json script = g.script;
  send_scripted(c, script.value("pre_challenge", json::array()));
  if (!script.value("no_challenge", false)) {
    c->nonce = random_hex(16);
    json payload = script.contains("challenge_payload") ? script["challenge_payload"]
                                                        : json{{"nonce", c->nonce}, {"ts", now_ms()}};
    // A scripted nonce replaces the random one as the expected value; otherwise a client that
    // signs what it was sent would fail the nonce check.
    if (payload.is_object() && payload.contains("nonce") && payload["nonce"].is_string()) {
      c->nonce = payload["nonce"].get<std::string>();
    }
    json f{{"type", "event"}, {"event", "connect.challenge"}, {"payload", payload}};
    // The text "absent" stands for a challenge with no payload member at all, which a JSON null
    // could not express.
    if (script.contains("challenge_payload") && script["challenge_payload"] == "absent") f.erase("payload");
    send(c, f.dump());
  }
  for (;;) {
    beast::flat_buffer buf;
    co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Binary messages, and below them texts that are no JSON object, are dropped without an answer
    // and leave the connection open.
    if (!c->ws.got_text()) continue;
    json req = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    if (req.is_discarded() || !req.is_object()) continue;
    // Until acceptance each JSON object counts as a connect attempt. A refused client may try
    // again on the same connection, against the same nonce.
    if (!c->accepted) {
      std::string mode = script.value("on_connect", "normal");
      auto err = check_connect(c, req);
      // Records the check's own verdict, before the script has its say: a valid request refused by
      // "reject" stands here with an empty error.
      g.connects.push_back({{"text", beast::buffers_to_string(buf.data())}, {"error", err}, {"nonce", c->nonce}});
      if (mode == "silent") continue;
      if (mode == "close") {
        co_await c->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
        // Goes back to the read, which now fails on the closed stream and leads to the clean-up
        // below the loop.
        continue;
      }
      // Sent before an acceptance and a refusal alike, so a test can put stray frames between the
      // request and its answer.
      send_scripted(c, script.value("pre_reply", json::array()));
      // A real fault keeps its own text; the script's wording fills in only for a request that
      // would have passed.
      if (mode == "reject") err = err.empty() ? "refused by script" : err;
      if (script.contains("reject_roles")) {
        const json& p = req.value("params", json::object());
        std::string role = p.is_object() ? p.value("role", "") : "";
        for (const auto& r : script["reject_roles"]) {
          if (r == role && err.empty()) err = "role refused by script: " + role;
        }
      }
      // Refuses even a valid request, and without the "error" member a refusal normally carries.
      if (mode == "reject_no_error") {
        send(c, json{{"type", "res"}, {"id", req.value("id", "")}, {"ok", false}}.dump());
        continue;
      }
      if (!err.empty()) {
        reply(c, req.value("id", ""), false, error_obj("INVALID_REQUEST", err));
        continue;
      }
      c->accepted = true;
      reply(c, req.value("id", ""), true, {{"type", "hello-ok"}, {"protocol", 3}});
      continue;
    }
    handle_request(c, req);
  }
  // Stops a flush that still holds the connection; the erase then hides it from control commands.
  // The object itself goes when the last coroutine lets go of it.
  c->dead = true;
  std::erase(g.conns, c);
}

asio::awaitable<void> ws_listener(tcp::acceptor acceptor) {
  for (;;) {
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    // Sends small frames at once instead of letting TCP gather them, which would distort the times
    // measured by a chain of invokes.
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), session(std::move(s)), asio::detached);
  }
}

// Serves one request per connection and then shuts it down; any path or method other than GET of
// the status gets a 404.
asio::awaitable<void> relay_session(tcp::socket s) {
  beast::tcp_stream stream(std::move(s));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(false);
  if (req.method() == http::verb::get && req.target() == "/extension/status") {
    // Counted before the delay, so a test can see that the request has arrived while its answer is
    // still held back.
    ++g.relay_requests;
    if (g.relay_delay_ms > 0) {
      asio::steady_timer t(stream.get_executor(), std::chrono::milliseconds(g.relay_delay_ms));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    res.result(http::status::ok);
    // A scripted body is labelled as HTML, as if something other than the relay answered on that
    // port; the status stays 200.
    res.set(http::field::content_type, g.relay_body ? "text/html" : "application/json");
    res.body() = g.relay_body ? *g.relay_body : json{{"connected", g.relay_connected}}.dump();
  } else {
    res.result(http::status::not_found);
  }
  // Sets the content length from the body, so it has to come after the body is filled in.
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> relay_listener(tcp::acceptor acceptor) {
  for (;;) {
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), relay_session(std::move(s)), asio::detached);
  }
}

// Returns shared pointers, so the caller's list stays usable when a session ends. An empty role
// picks every accepted connection.
std::vector<std::shared_ptr<Conn>> targets(const json& cmd) {
  std::vector<std::shared_ptr<Conn>> out;
  std::string role = cmd.value("role", "");
  for (auto& c : g.conns) {
    if (c->accepted && (role.empty() || c->role == role)) out.push_back(c);
  }
  return out;
}

// The gateway sends the arguments as JSON text; "params_object" sends them
// as an object under `params` instead. "task_id" is added when given.
json invoke_payload(const json& cmd, const std::string& id) {
  json payload{{"id", id}, {"command", cmd.value("command", "desktop.click")}};
  if (cmd.value("params_object", false)) {
    payload["params"] = cmd.value("params", json::object());
  } else {
    payload["paramsJSON"] = cmd.value("params", json::object()).dump();
  }
  if (cmd.contains("task_id")) payload["task_id"] = cmd["task_id"];
  return payload;
}

// "invoke_chain": N invokes one after the other, each sent when the result
// of the one before has come; answers the microseconds from each request to
// its result (-1 for one not answered within 10 s). "node" picks the node by
// the order the nodes connected in (the first by default).
asio::awaitable<json> invoke_chain(const json& cmd) {
  int count = cmd.value("count", 1);
  std::string base = cmd.value("id", "chain");
  const std::size_t node = cmd.value("node", std::size_t{0});
  json micros = json::array();
  for (int i = 0; i < count; ++i) {
    // The role is overwritten in a copy, since only a node can answer an invoke, whatever role the
    // command names.
    json t = cmd;
    t["role"] = "node";
    // Looked up again in each round, so a node that left between two invokes ends the chain with
    // an error instead of a wait for the limit.
    auto ts = targets(t);
    // `node` counts from 0: the value 1 needs at least two connected nodes.
    if (ts.size() <= node) co_return json{{"ok", false}, {"error", "no such node connected"}};
    if (node > 0) std::swap(ts.front(), ts[node]);
    std::string id = base + "-" + std::to_string(i);
    g.open_invokes.insert(id);
    // One timer serves both as the 10 s limit and as the wake-up call when the result arrives.
    auto timer = std::make_shared<asio::steady_timer>(ts.front()->ws.get_executor(), std::chrono::seconds(10));
    // Has to be in place before this coroutine first waits, because the result is handled during
    // that wait and looks for the timer here.
    g.invoke_waits[id] = timer;
    auto start = std::chrono::steady_clock::now();
    send_event(ts.front(), "node.invoke.request", invoke_payload(cmd, id));
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    // Matters after a timeout, since an arriving result removes its own entry. The id stays among
    // the open invokes, so a late result is still accepted.
    g.invoke_waits.erase(id);
    // A cancelled wait means the result came: after 850 microseconds the entry is 850.0. A timer
    // that ran out leaves no error and gives -1.
    micros.push_back(ec == asio::error::operation_aborted ? static_cast<double>(took.count()) : -1.0);
  }
  co_return json{{"ok", true}, {"micros", micros}};
}

// Runs without waiting, so an "ok" says that frames were queued, not that the client has received
// them.
json run_command(const json& cmd) {
  std::string name = cmd.value("cmd", "");
  if (name == "script") {
    g.script = cmd.value("script", json::object());
    return {{"ok", true}};
  }
  if (name == "state") {
    std::size_t accepted = 0;
    for (auto& c : g.conns) accepted += c->accepted;
    return {{"connects", g.connects},      {"aborts", g.aborts},         {"invoke_results", g.invoke_results},
            {"chat_sends", g.chat_sends},  {"connections", g.conns.size()}, {"accepted", accepted},
            {"relay_requests", g.relay_requests},
            {"pid", ::getpid()}};
  }
  if (name == "event") {
    int count = cmd.value("count", 1);
    auto ts = targets(cmd);
    for (int i = 0; i < count; ++i) {
      for (auto& c : ts) {
        json payload = cmd.value("payload", json());
        // Numbers the copies so a test can check order and loss: with a count of 3 the payloads
        // carry "i" 0, 1 and 2. A single event keeps its payload unchanged.
        if (count > 1 && payload.is_object()) payload["i"] = i;
        send_event(c, cmd.value("event", "tick"), payload);
      }
    }
    // Counts connections, not frames: 3 events to 2 clients give 2. A 0 shows that nobody matched.
    return {{"ok", true}, {"sent_to", ts.size()}};
  }
  if (name == "raw") {
    // The text goes out unparsed, so it need not be valid JSON or a known frame.
    for (auto& c : targets(cmd)) send(c, cmd.value("text", ""));
    return {{"ok", true}};
  }
  if (name == "invoke") {
    // With "count" N > 1 the ids are "<id>-0" … "<id>-(N-1)", sent back to back.
    int count = cmd.value("count", 1);
    std::string base = cmd.value("id", "inv-1");
    json t = cmd;
    t["role"] = "node";
    auto ts = targets(t);
    for (int i = 0; i < count; ++i) {
      std::string id = count > 1 ? base + "-" + std::to_string(i) : base;
      // Opened once per id even when several nodes receive it, so the first node's result is
      // accepted and the others' are refused.
      g.open_invokes.insert(id);
      json payload = invoke_payload(cmd, id);
      for (auto& c : ts) send_event(c, "node.invoke.request", payload);
    }
    return {{"ok", true}, {"sent_to", ts.size()}};
  }
  if (name == "ping") {
    for (auto& c : targets(cmd)) {
      auto payload = std::make_shared<std::string>(cmd.value("payload", ""));
      // Bypasses the outbox, since Beast allows a ping beside a running write. WebSocket limits a
      // ping's payload to 125 bytes.
      c->ws.async_ping(websocket::ping_data(payload->c_str()), [payload](boost::system::error_code) {});
    }
    return {{"ok", true}};
  }
  // Three ways for a connection to end: "close" performs the WebSocket closing handshake, "reset"
  // breaks the TCP connection off, and "eof" ends the TCP stream without a close frame.
  if (name == "close" || name == "reset" || name == "eof") {
    for (auto& c : targets(cmd)) {
      boost::system::error_code ec;
      auto& sock = beast::get_lowest_layer(c->ws).socket();
      if (name == "close") {
        c->ws.async_close(websocket::close_code::normal, [c](boost::system::error_code) {});
      } else if (name == "reset") {
        // Lingering with a time of zero makes the close send a TCP reset instead of an orderly
        // end.
        sock.set_option(asio::socket_base::linger(true, 0), ec);
        sock.close(ec);
      } else {
        sock.shutdown(tcp::socket::shutdown_both, ec);
      }
    }
    return {{"ok", true}};
  }
  if (name == "relay") {
    g.relay_connected = cmd.value("connected", false);
    // Each relay command sets the whole answer anew: without a "body" the JSON status returns, and
    // without "delay_ms" the delay is 0 again.
    g.relay_body.reset();
    if (cmd.contains("body") && cmd["body"].is_string()) g.relay_body = cmd["body"].get<std::string>();
    g.relay_delay_ms = cmd.value("delay_ms", 0);
    return {{"ok", true}};
  }
  if (name == "session_usage") {
    g.session_usage[cmd.value("key", "")] = cmd.value("usage", json::object());
    return {{"ok", true}};
  }
  if (name == "chat") {
    g.chat_mode = cmd.value("mode", "normal");
    return {{"ok", true}};
  }
  if (name == "abort") {
    g.abort_mode = cmd.value("mode", "answer");
    // Only "answer" releases the held aborts. Any other mode but "held" answers new ones at once
    // and leaves the held ones waiting.
    if (g.abort_mode == "answer") {
      // The list is emptied before the answers go out, so each held abort is answered at most
      // once; those whose connection is gone are skipped.
      for (auto& held : std::exchange(g.held_aborts, {})) {
        if (auto c = held.conn.lock()) answer_abort(c, held.id, held.params);
      }
    }
    return {{"ok", true}};
  }
  if (name == "exit") {
    // _exit skips the usual flushing of streams, so buffered output would be lost. The control
    // client gets no answer, only the end of its connection.
    std::cout.flush();
    ::_exit(cmd.value("code", 3));
  }
  return {{"ok", false}, {"error", "unknown command"}};
}

// Commands on one control connection run strictly one after the other, so a long chain of invokes
// blocks that connection but neither the gateway nor other control connections.
asio::awaitable<void> control_session(tcp::socket s) {
  asio::streambuf buf;
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = co_await asio::async_read_until(s, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The read may have fetched more than one line; `n` ends just after the first newline, and
    // consuming only that much keeps the rest for the next round.
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    json cmd = json::parse(line, nullptr, false);
    json out;
    if (cmd.is_discarded()) {
      out = json{{"ok", false}, {"error", "bad json"}};
    } else if (cmd.value("cmd", "") == "invoke_chain") {
      out = co_await invoke_chain(cmd);
    } else {
      out = run_command(cmd);
    }
    std::string text = out.dump() + "\n";
    co_await asio::async_write(s, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> control_listener(tcp::acceptor acceptor) {
  for (;;) {
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), control_session(std::move(s)), asio::detached);
  }
}

// Who listens on `port` (any address), as "<pid> <program>" lines from
// /proc: said when the port turns out to be taken, so that a test that
// failed this way names the other side.
std::string listeners_of(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      // The table writes ports in hex: a local address ending in ":2EE0" is port 12000.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  std::string out;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code fec;
    // Entries that are no processes, and those of other users, fail to open; the error code turns
    // that into an empty loop instead of an exception.
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fec)) {
      std::error_code lec;
      auto target = std::filesystem::read_symlink(fd.path(), lec);
      // A file may have been closed since the listing, so an unreadable link is skipped.
      if (lec || !inodes.count(target.string())) continue;
      std::ifstream cmd(proc.path() / "cmdline");
      std::string argv0;
      // The arguments are separated by NUL bytes, so reading up to the first one gives the program
      // name alone.
      std::getline(cmd, argv0, '\0');
      out += proc.path().filename().string() + " " + argv0 + "\n";
    }
  }
  // With inodes found but no process holding them visible, somebody does listen who cannot be
  // named from here.
  return out.empty() ? (inodes.empty() ? "nobody listens\n" : "a listener of another user or namespace\n") : out;
}

tcp::acceptor listen_on(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor a(io);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  a.open(ep.protocol());
  // Must come before the bind: the test process may still hold this port bound as a reservation,
  // and the bind beside it works only with this option.
  a.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  a.bind(ep, ec);
  if (ec) {
    throw std::runtime_error("bind 127.0.0.1:" + std::to_string(port) + ": " + ec.message() + "; listening there:\n" +
                             listeners_of(port));
  }
  a.listen();
  return a;
}

// The fallback is for unset variables only; one set to an empty text comes back empty.
const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The configured token wins over the environment's, as in the real gateway.
std::string configured_token() {
  if (const char* dir = std::getenv("OPENCLAW_STATE_DIR")) {
    std::ifstream in(std::string(dir) + "/openclaw.json");
    // A missing or broken file parses to a discarded value, which is no object, so the search
    // falls through to the environment.
    json doc = json::parse(in, nullptr, false);
    if (doc.is_object() && doc.contains("gateway") && doc["gateway"].is_object()) {
      const json& gw = doc["gateway"];
      if (gw.contains("auth") && gw["auth"].is_object()) {
        std::string t = gw["auth"].value("token", "");
        // An empty token in the file counts as none, so the environment's still applies.
        if (!t.empty()) return t;
      }
    }
  }
  return env_or("OPENCLAW_GATEWAY_TOKEN", "");
}

}  // namespace fake_gateway

// The order of the steps matters: the start record is written before the branches that never
// listen or exit at once, so those starts leave a trace too. All listeners are bound before the
// event loop runs, so the first control answer also means that the gateway port is open.
int main(int argc, char** argv) {
  using namespace fake_gateway;
  ::signal(SIGPIPE, SIG_IGN);
  // A test that dies must not leave its gateway behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Stops one short of the end, so a trailing "--port" without a value is ignored; when the option
  // is repeated, the last one wins.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--port") g.port = static_cast<std::uint16_t>(std::stoi(args[i + 1]));
  }
  g.token = configured_token();
  json record{{"argv", args}, {"pid", ::getpid()}, {"pgid", ::getpgrp()}};
  char cwd[4096];
  record["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  struct rlimit data {};
  ::getrlimit(RLIMIT_DATA, &data);
  // JSON has no infinity, so -1 stands for "no limit".
  record["rlimit_data"] = data.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(data.rlim_cur);
  record["env"] = {{"DISPLAY", env_or("DISPLAY", "")},
                   {"OPENCLAW_GATEWAY_TOKEN", env_or("OPENCLAW_GATEWAY_TOKEN", "")},
                   {"OPENCLAW_STATE_DIR", env_or("OPENCLAW_STATE_DIR", "")},
                   {"TMPDIR", env_or("TMPDIR", "")},
                   {"NODE_COMPILE_CACHE", env_or("NODE_COMPILE_CACHE", "")},
                   {"OPENCLAW_NO_RESPAWN", env_or("OPENCLAW_NO_RESPAWN", "")}};
  // As the real gateway writes below a fixed /tmp/openclaw, whatever TMPDIR says.
  if (const char* name = std::getenv("FAKE_GATEWAY_TMP_FILE")) {
    std::ofstream(std::string("/tmp/") + name) << ::getpid();
  }
  if (std::string(env_or("FAKE_GATEWAY_GRANDCHILD", "")) == "1") {
    // The parent-death signal set above is not inherited across a fork, so this child outlives the
    // gateway unless it is ended too, for example through the process group.
    pid_t gc = ::fork();
    if (gc == 0) {
      execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    record["grandchild"] = gc;
  }
  // A script from the start, for orders that must hold before any control
  // command can arrive (refusing the first connects).
  if (const char* text = std::getenv("FAKE_GATEWAY_SCRIPT")) {
    // Text that does not parse, or is no object, becomes an empty script, which means normal
    // behaviour.
    g.script = json::parse(text, nullptr, false);
    if (!g.script.is_object()) g.script = json::object();
  }
  if (const char* path = std::getenv("FAKE_GATEWAY_RECORD")) {
    // Appends one JSON line per start, so a test can count restarts and compare their arguments
    // and environment.
    std::ofstream(path, std::ios::app) << record.dump() << "\n";
  }
  std::cout << "fake gateway starting on port " << g.port << std::endl;
  std::cerr << "fake gateway stderr line" << std::endl;
  if (std::string(env_or("FAKE_GATEWAY_NEVER_LISTEN", "")) == "1") {
    // Stays alive without opening any port, for callers that wait for a gateway that never becomes
    // ready.
    for (;;) ::pause();
  }
  // A gateway that dies at once (a broken install), with a last word.
  if (const char* status = std::getenv("FAKE_GATEWAY_EXIT")) {
    std::cerr << "fake gateway: exiting with status " << status << std::endl;
    return std::atoi(status);
  }
  // A slow start: alive, but listening only once the test creates this file.
  if (const char* gate = std::getenv("FAKE_GATEWAY_LISTEN_AFTER")) {
    // Looks every 10 ms; until the file exists the control port is closed as well.
    std::error_code ec;
    while (!std::filesystem::exists(gate, ec)) ::usleep(10'000);
  }
  asio::io_context io;
  try {
    if (const char* cp = std::getenv("FAKE_GATEWAY_CONTROL_PORT")) {
      // Without this variable there is no control port, and the gateway follows its starting
      // script alone.
      asio::co_spawn(io, control_listener(listen_on(io, static_cast<std::uint16_t>(std::atoi(cp)))), asio::detached);
    }
    if (std::string(env_or("FAKE_GATEWAY_RELAY", "1")) == "1") {
      // The relay belongs on the gateway's port + 3, which is why tests reserve the ports next to
      // the gateway's own; any value but "1" leaves it out.
      asio::co_spawn(io, relay_listener(listen_on(io, static_cast<std::uint16_t>(g.port + 3))), asio::detached);
    }
    asio::co_spawn(io, ws_listener(listen_on(io, g.port)), asio::detached);
  } catch (const std::exception& e) {
    // A port already taken ends up here, with the names of those listening on it, and gives exit
    // status 2.
    std::cerr << "fake gateway: " << e.what() << std::endl;
    return 2;
  }
  std::cout << "ready" << std::endl;
  // Does not return while a listener is waiting, so the process normally ends by a signal or by
  // the control's "exit".
  io.run();
  return 0;
}
