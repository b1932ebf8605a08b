#include "agent/browser_judge.hpp"

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/loopback.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include "openclaw/client.hpp"
#include "openclaw/config.hpp"
#include "openclaw/process.hpp"
#include "openclaw/restart.hpp"
#include "safety/browser_guard.hpp"
#include "safety/pii.hpp"
#include "safety/sentinel.hpp"

#include <boost/asio/redirect_error.hpp>

namespace kelo::agent {

namespace browser_judge_detail {

using nlohmann::json;

auto logger() { return log::get("kelo_lib::agent::browser_judge"); }

constexpr std::size_t kMaxRequestBytes = 1 << 20;
constexpr std::chrono::seconds kReadLimit{10};
// The listener lives as long as Kelo: its lifetime timer never fires first.
constexpr std::chrono::seconds kLifetime{std::chrono::hours(24 * 365 * 10)};

json blocked(std::string why) { return json{{"block", true}, {"blockReason", std::move(why)}}; }

std::string text_member(const json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string reply(int status, const json& body) {
  std::string text = body.dump();
  const char* reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : status == 404 ? "Not Found" : "Bad Request";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      reason, text.size(), text);
}

Task<void> serve_connection(std::weak_ptr<BrowserJudge> weak, std::shared_ptr<Clock> clock,
                            loopback::tcp::socket socket) {
  auto judge = weak.lock();
  if (!judge) co_return;
  loopback::HttpRequest request;
  auto read = co_await loopback::read_http_request(socket, *clock, kReadLimit, kMaxRequestBytes, request);
  if (read != loopback::ReadOutcome::Complete) {
    co_await loopback::write_and_close(socket, reply(400, blocked("the request could not be read")));
    co_return;
  }
  if (request.method != "POST" || request.target != "/hook") {
    co_await loopback::write_and_close(socket, reply(404, blocked("no such place")));
    co_return;
  }
  auto event = json::parse(request.body, nullptr, false);
  if (!event.is_object()) {
    co_await loopback::write_and_close(socket, reply(400, blocked("the hook event is not a JSON object")));
    co_return;
  }
  // Only Kelo's plugin knows the secret (it stands in the owner-only
  // openclaw.json): anything else on this machine is turned away.
  if (!crypto::equal_secret(text_member(event, "secret"), judge->secret())) {
    logger()->warn("[BrowserJudge] A hook event without the plugin's secret was refused");
    co_await loopback::write_and_close(socket, reply(403, blocked("not Kelo's plugin")));
    co_return;
  }
  json answer;
  if (auto handles = judge->handles()) {
    answer = co_await judge_hook_event(std::move(*handles), std::move(event));
  } else {
    answer = blocked("Kelo is not ready to judge the browser's calls yet");
  }
  co_await loopback::write_and_close(socket, reply(200, answer));
}


// One tab as the relay lists it.
struct Tab {
  std::string id;
  std::string url;
  std::string title;
};

// The running Executor's token, which its relay takes.
Task<std::string> relay_token(const BrowserJudgeHandles& h) { co_return co_await openclaw::running_token(*h.executor); }

std::uint16_t relay_port_of(const BrowserJudgeHandles& h) {
  auto colon = h.relay_url.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(h.relay_url.c_str() + colon + 1);
  return static_cast<std::uint16_t>(port > 0 && port < 65536 ? port : 0);
}

Task<Result<http::Response>> relay_get(const BrowserJudgeHandles& h, std::string path) {
  std::string token = co_await relay_token(h);
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(5);
  http::HttpClient client(*h.pool, options);
  http::Request request;
  request.url = h.relay_url + path;
  request.header("x-openclaw-relay-token", std::move(token));
  co_return co_await client.send(std::move(request));
}

// The tabs the relay has attached; nothing when it cannot be asked.
Task<std::optional<std::vector<Tab>>> list_tabs(const BrowserJudgeHandles& h) {
  auto reply = co_await relay_get(h, "/json/list");
  if (!reply || !reply->success()) co_return std::nullopt;
  auto list = json::parse(reply->body, nullptr, false);
  if (!list.is_array()) co_return std::nullopt;
  std::vector<Tab> out;
  for (const auto& t : list) {
    if (t.is_object()) out.push_back({text_member(t, "id"), text_member(t, "url"), text_member(t, "title")});
  }
  co_return out;
}

// An open's tab is there once the relay lists it: the task's next call
// waits for it, so that the call never meets a tab the relay has not
// attached yet.
constexpr int kTabLooks = 100;
constexpr std::chrono::milliseconds kTabLookPause{100};
constexpr std::size_t kKnownTabsKept = 4096;
constexpr std::chrono::milliseconds kTakeOn{1500};

// The tab id a call names, at the top or in its `act` request.
std::string named_tab(const json& params) {
  auto id = text_member(params, "targetId");
  if (id.empty() && params.contains("request") && params["request"].is_object()) {
    id = text_member(params["request"], "targetId");
  }
  return id;
}

// Keeps a task to the tabs it opened: its `open` makes the new tab its own,
// `tabs` lists only its own, a tab of anyone else is refused, a call that
// names no tab goes to its own current one.
Task<json> keep_to_own_tabs(BrowserJudgeHandles h, std::string task, json params) {
  const std::string action = text_member(params, "action");
  static const std::set<std::string, std::less<>> untabbed = {"status", "profiles", "start", "stop"};
  if (untabbed.contains(action)) co_return json{{"block", false}};
  if (!h.tabs || h.relay_url.empty() || !h.pool || !h.executor) co_return blocked("Kelo cannot see the browser's tabs, so the call did not run");
  auto listed = co_await list_tabs(h);
  if (!listed) co_return blocked("Kelo cannot see the browser's tabs, so the call did not run");
  auto& book = *h.tabs;

  std::optional<std::string> opening;
  {
    std::lock_guard lock(book.mutex);
    if (auto it = book.opening.find(task); it != book.opening.end()) opening = it->second;
  }
  if (opening) {
    // The open's tab: one the relay never listed before, not the browser's
    // own pages; the one on the opened host first, any new one once the
    // open had its time (a redirect may have led elsewhere).
    auto fresh = [&](bool any_host) {
      std::vector<std::string> ids;
      std::lock_guard lock(book.mutex);
      for (const auto& t : *listed) {
        if (book.known.contains(t.id) || book.owner.contains(t.id) || t.id == book.holder) continue;
        if (t.url.starts_with("chrome-extension:") || t.url.starts_with("chrome:") || t.url.starts_with("devtools:")) continue;
        // Loaded: the relay has its title, as the gateway's own view of the
        // tab gets it.
        if (t.title.empty() && !any_host) continue;
        if (any_host || safety::address_host(t.url) == *opening) ids.push_back(t.id);
      }
      return ids;
    };
    auto ids = fresh(false);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int look = 0; ids.empty() && look < kTabLooks; ++look) {
      pause.expires_after(kTabLookPause);
      boost::system::error_code ignore;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignore));
      if (auto again = co_await list_tabs(h)) listed = std::move(again);
      ids = fresh(look >= kTabLooks / 2);
    }
    if (!ids.empty()) {
      // The relay lists a tab as it hands it to the gateway, which then
      // takes a moment to take it on (a call before that finds no such
      // tab); the gateway says nothing when it has, so the call waits.
      pause.expires_after(kTakeOn);
      boost::system::error_code ignore;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignore));
    }
    std::lock_guard lock(book.mutex);
    for (const auto& id : ids) book.owner[id] = task;
    if (!ids.empty()) book.current[task] = ids.back();
    book.opening.erase(task);
  }
  {
    // Every tab seen stays known, so that one the relay drops for a moment
    // and lists again is never taken for an open's new tab; past a bound,
    // only the tabs there now and the tasks' own are kept.
    std::lock_guard lock(book.mutex);
    if (book.known.size() > kKnownTabsKept) {
      book.known.clear();
      for (const auto& [id, owner] : book.owner) book.known.insert(id);
    }
    for (const auto& t : *listed) book.known.insert(t.id);
  }

  std::lock_guard lock(book.mutex);
  if (action == "open") {
    book.opening[task] = safety::browser_destination(params);
    co_return json{{"block", false}};
  }
  if (action == "tabs") {
    // The gateway would list every tab of the browser: Kelo answers with
    // the task's own instead, and the call itself does not run.
    json own = json::array();
    for (const auto& t : *listed) {
      auto it = book.owner.find(t.id);
      if (it != book.owner.end() && it->second == task) own.push_back({{"targetId", t.id}, {"url", t.url}, {"title", t.title}});
    }
    co_return blocked("Kelo lists only this task's own tabs: " + own.dump());
  }
  // A tab whose page went where the guard refused the browser (a page's
  // own hop, say): the agent is told the refusal, not the browser's error
  // page or the gateway's "tab not found" for a tab it lost on the way.
  // Moving the tab elsewhere or closing it stays open to it.
  auto refused_there = [&](const std::string& id) -> std::optional<std::string> {
    static const std::set<std::string, std::less<>> moves = {"navigate", "close", "focus"};
    auto guard = h.guard.lock();
    if (!guard || moves.contains(action)) return std::nullopt;
    if (auto went = book.page_address.find(id); went != book.page_address.end()) {
      if (auto why = guard->refusal_met_at(went->second)) return why;
    }
    for (const auto& t : *listed) {
      if (t.id == id) return guard->refusal_met_at(t.url);
    }
    return std::nullopt;
  };
  const std::string named = named_tab(params);
  if (!named.empty()) {
    auto it = book.owner.find(named);
    if (it == book.owner.end() || it->second != task) {
      co_return blocked("the tab " + named + " is not one this task opened, so the call did not run");
    }
    if (auto why = refused_there(named)) co_return blocked(std::move(*why));
    co_return json{{"block", false}};
  }
  auto current = book.current.find(task);
  if (current == book.current.end()) {
    co_return blocked("this task has opened no tab of its own yet: open one first");
  }
  if (auto why = refused_there(current->second)) co_return blocked(std::move(*why));
  params["targetId"] = current->second;
  co_return json{{"block", false}, {"params", std::move(params)}};
}

// Where the forms of a tab's page send what is typed into them: each
// form's action and each submit button's own, as the page's document
// resolves them, read in a world of Kelo's own beside the page's scripts
// (which cannot change what it reads there). Nothing when the page cannot
// be asked.
Task<std::optional<std::vector<std::string>>> page_form_targets(BrowserJudgeHandles h, std::shared_ptr<Clock> clock,
                                                               std::string tab) {
  if (tab.empty() || !clock || !h.executor || h.relay_url.empty()) co_return std::nullopt;
  const auto port = relay_port_of(h);
  auto command = [&](std::string method, json params, std::string session) -> Task<Result<json>> {
    std::string token = co_await relay_token(h);
    co_return co_await openclaw::relay_cdp_command(clock, port, std::move(token), std::move(method), std::move(params),
                                                   std::chrono::seconds(10), std::move(session));
  };
  auto attached = co_await command("Target.attachToTarget", json{{"targetId", tab}, {"flatten", true}}, "");
  const std::string session = attached && attached->is_object() ? attached->value("sessionId", "") : std::string();
  if (session.empty()) co_return std::nullopt;
  auto tree = co_await command("Page.getFrameTree", json::object(), session);
  std::string frame;
  if (tree && tree->is_object() && tree->contains("frameTree") && (*tree)["frameTree"].is_object()) {
    frame = text_member((*tree)["frameTree"].value("frame", json::object()), "id");
  }
  if (frame.empty()) co_return std::nullopt;
  auto world = co_await command("Page.createIsolatedWorld", json{{"frameId", frame}, {"worldName", "kelo-forms"}}, session);
  if (!world || !world->is_object() || !world->contains("executionContextId")) co_return std::nullopt;
  const std::string script =
      "(() => { const out = []; for (const f of document.forms) { out.push(f.action);"
      " for (const b of f.querySelectorAll('[formaction]')) out.push(b.formAction || ''); }"
      " for (const b of document.querySelectorAll('[formaction][form]')) out.push(b.formAction || '');"
      " return out; })()";
  auto value = co_await command(
      "Runtime.evaluate",
      json{{"expression", script}, {"contextId", (*world)["executionContextId"]}, {"returnByValue", true}}, session);
  if (!value || !value->is_object() || !value->contains("result") || value->contains("exceptionDetails")) co_return std::nullopt;
  const json list = (*value)["result"].value("value", json());
  if (!list.is_array()) co_return std::nullopt;
  std::vector<std::string> out;
  for (const auto& u : list) {
    if (u.is_string()) out.push_back(u.get<std::string>());
  }
  co_return out;
}

}  // namespace browser_judge_detail

namespace browser_judge_detail {

// In a task whose plan carries a secret, an act on a page goes before the
// sentinel with the hosts the page's forms send to: a click or a key that
// submits one of them is judged as an open of that host. Which element the
// act's ref means is the gateway's to know, so every form of the page
// counts. The reason the call cannot run, when the page cannot be asked.
Task<std::optional<std::string>> judge_form_targets(const BrowserJudgeHandles& h, const std::string& task,
                                                    const json& params) {
  auto& cell = h.guards.sentinel;
  if (!cell || safety::browser_move(params) != safety::BrowserMove::Acts) co_return std::nullopt;
  {
    auto lock = co_await cell->mutex.lock();
    const auto* intent = cell->sentinel.intent(task);
    if (!intent || safety::planned_secret_values(intent->steps).empty()) co_return std::nullopt;
  }
  // Only the task's own tab is asked; a call on any other is refused below.
  std::string tab = named_tab(params);
  if (h.tabs) {
    std::lock_guard lock(h.tabs->mutex);
    if (tab.empty()) {
      if (auto it = h.tabs->current.find(task); it != h.tabs->current.end()) tab = it->second;
    } else if (auto it = h.tabs->owner.find(tab); it == h.tabs->owner.end() || it->second != task) {
      co_return std::nullopt;
    }
  }
  if (tab.empty()) co_return std::nullopt;
  auto targets = co_await page_form_targets(h, h.guards.clock, tab);
  if (!targets) co_return std::string("Kelo cannot tell where this page sends what is typed into it, so the call did not run");
  std::vector<std::string> hosts;
  for (const auto& t : *targets) {
    auto host = safety::address_host(t);
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  }
  auto lock = co_await cell->mutex.lock();
  cell->sentinel.note_form_targets(task, std::move(hosts));
  co_return std::nullopt;
}

}  // namespace browser_judge_detail

Task<nlohmann::json> judge_hook_event(BrowserJudgeHandles handles, nlohmann::json event) {
  using namespace browser_judge_detail;
  const std::string hook = text_member(event, "hook");
  const std::string tool = text_member(event, "toolName");
  if (hook != "before_tool_call") co_return blocked("Kelo does not judge the hook '" + hook + "'");
  if (tool != "browser") co_return blocked("Kelo judges no calls of '" + tool + "' here");
  const std::string run_id = text_member(event, "runId");
  std::optional<std::string> task;
  if (!run_id.empty() && handles.task_of_run) task = handles.task_of_run(run_id);
  if (!task || task->empty()) {
    logger()->warn("[BrowserJudge] A browser call of run {} refused: no task of Kelo's", safety::redact_for_log(run_id));
    co_return blocked("the browser call belongs to no task of Kelo's, so it did not run");
  }
  json params = event.contains("params") && event["params"].is_object() ? event["params"] : json::object();
  if (auto left = co_await judge_form_targets(handles, *task, params)) co_return blocked(std::move(*left));
  // Named first: g++ 12 destroys some temporaries inside a co_await
  // expression twice.
  ToolCallGuards guards = handles.guards;
  auto outcome = co_await judge_browser_call(std::move(guards), *task, params);
  if (!outcome.ok) co_return blocked(std::move(outcome.error));
  if (auto guard = handles.guard.lock(); guard && safety::browser_move(params) == safety::BrowserMove::Goes) {
    // Where the guard would refuse the browser, the agent hears it from the
    // call (the browser's own error page for a refused tunnel says nothing
    // of why).
    std::string url = text_member(params, "url");
    if (url.empty()) url = text_member(params, "targetUrl");
    auto why = co_await guard->refusal_for_navigation(std::move(url));
    if (!why.empty()) co_return blocked(std::move(why));
  }
  co_return co_await keep_to_own_tabs(std::move(handles), std::move(*task), std::move(params));
}

std::vector<std::string> release_task_tabs(BrowserTabs& book, const std::string& task) {
  std::vector<std::string> closing;
  std::lock_guard lock(book.mutex);
  for (auto it = book.owner.begin(); it != book.owner.end();) {
    if (it->second != task) {
      ++it;
      continue;
    }
    closing.push_back(it->first);
    book.page_address.erase(it->first);
    it = book.owner.erase(it);
  }
  book.current.erase(task);
  book.opening.erase(task);
  return closing;
}

Task<void> close_tabs(BrowserJudgeHandles h, std::shared_ptr<Clock> clock, std::vector<std::string> closing) {
  using namespace browser_judge_detail;
  if (closing.empty() || !h.tabs || h.relay_url.empty() || !h.pool || !h.executor) co_return;
  auto listed = co_await list_tabs(h);
  if (!listed) {
    logger()->warn("[BrowserJudge] The relay lists no tabs: a finished task's tabs stay open");
    co_return;
  }
  auto& book = *h.tabs;
  std::string holder;
  {
    std::lock_guard lock(book.mutex);
    holder = book.holder;
  }
  if (holder.empty() || std::none_of(listed->begin(), listed->end(), [&](const Tab& t) { return t.id == holder; })) {
    // Kelo's blank tab first: with the finished task's tabs gone, the
    // user's own might be the only one left.
    // Named first: g++ 12 cannot keep some temporaries of a co_await
    // expression in the coroutine's frame.
    std::string token = co_await relay_token(h);
    std::string method = "Target.createTarget";
    json blank = {{"url", "about:blank"}};
    auto made = co_await openclaw::relay_cdp_command(clock, relay_port_of(h), std::move(token), std::move(method),
                                                     std::move(blank), std::chrono::seconds(10));
    holder = made && made->is_object() ? made->value("targetId", "") : std::string();
    if (holder.empty()) {
      logger()->warn("[BrowserJudge] No blank tab of Kelo's could be opened ({}): a finished task's tabs stay open",
                     made ? "no target id" : made.error());
      co_return;
    }
    std::lock_guard lock(book.mutex);
    book.holder = holder;
    book.known.insert(holder);
  }
  for (const auto& id : closing) {
    auto reply = co_await relay_get(h, "/json/close/" + id);
    if (!reply || !reply->success()) {
      logger()->warn("[BrowserJudge] The tab {} could not be closed: {}", id,
                     reply ? "the relay answered " + std::to_string(reply->status) : reply.error());
    }
  }
}

Result<std::shared_ptr<BrowserJudge>> BrowserJudge::start(asio::any_io_executor ex, std::shared_ptr<Clock> clock) {
  using namespace browser_judge_detail;
  auto bound = loopback::bind_first_free(ex, 0, 1, "no loopback port for the browser's judge");
  if (!bound) return Error{bound.error()};
  auto judge = std::make_shared<BrowserJudge>(bound->port, openclaw::new_gateway_token());
  std::weak_ptr<loopback::tcp::acceptor> acceptor = bound->acceptor;
  judge->close_ = [acceptor, ex] {
    asio::post(ex, [acceptor] {
      if (auto a = acceptor.lock()) {
        boost::system::error_code ignore;
        a->close(ignore);
      }
    });
  };
  loopback::ServeOptions options;
  options.clock = clock;
  options.lifetime = kLifetime;
  options.log_target = "kelo_lib::agent::browser_judge";
  options.log_prefix = "[BrowserJudge]";
  std::weak_ptr<BrowserJudge> weak = judge;
  loopback::ConnectionFn on_connection = [weak, clock](loopback::tcp::socket socket) {
    return serve_connection(weak, clock, std::move(socket));
  };
  spawn_detached(asio::make_strand(ex), loopback::serve(std::move(*bound), std::move(options), std::move(on_connection)));
  logger()->info("[BrowserJudge] Listening on 127.0.0.1:{}", judge->port());
  return judge;
}

void BrowserJudge::set_handles(BrowserJudgeHandles handles) {
  std::lock_guard lock(mutex_);
  handles_ = std::move(handles);
}

std::optional<BrowserJudgeHandles> BrowserJudge::handles() const {
  std::lock_guard lock(mutex_);
  return handles_;
}

void BrowserJudge::watch_relay(std::shared_ptr<openclaw::RelayWatch> watch) {
  std::lock_guard lock(mutex_);
  if (watch_) watch_->stop();
  watch_ = std::move(watch);
}

void BrowserJudge::stop() {
  {
    std::lock_guard lock(mutex_);
    if (watch_) watch_->stop();
  }
  if (close_) close_();
}

void note_relay_event(BrowserTabs& book, const nlohmann::json& event) {
  using namespace browser_judge_detail;
  const std::string method = text_member(event, "method");
  const json& params = event.contains("params") && event["params"].is_object() ? event["params"] : json::object();
  std::lock_guard lock(book.mutex);
  if (method == "Target.attachedToTarget") {
    const std::string session = text_member(params, "sessionId");
    const json info = params.value("targetInfo", json::object());
    if (!session.empty() && info.is_object()) book.tab_of_session[session] = text_member(info, "targetId");
    return;
  }
  if (method == "Target.detachedFromTarget") {
    book.tab_of_session.erase(text_member(params, "sessionId"));
    return;
  }
  if (method != "Page.frameNavigated") return;
  const json frame = params.value("frame", json::object());
  // The tab's own page, not a frame inside it.
  if (!frame.is_object() || !text_member(frame, "parentId").empty()) return;
  auto tab = book.tab_of_session.find(text_member(event, "sessionId"));
  if (tab == book.tab_of_session.end()) return;
  std::string address = text_member(frame, "unreachableUrl");
  if (address.empty()) address = text_member(frame, "url");
  book.page_address[tab->second] = std::move(address);
}

}  // namespace kelo::agent
