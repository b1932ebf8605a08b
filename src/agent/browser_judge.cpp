#include "agent/browser_judge.hpp"

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/loopback.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include "openclaw/client.hpp"
#include "openclaw/config.hpp"
#include "openclaw/judge_plugin.hpp"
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

// The listener lives as long as Kelo: its lifetime timer never fires first.
constexpr std::chrono::seconds kLifetime{std::chrono::hours(24 * 365 * 10)};

json blocked(std::string why) { return json{{"block", true}, {"blockReason", std::move(why)}}; }

constexpr const char* kScriptsOff =
    "Kelo keeps page scripts off in its browser (an act's evaluate, a wait with fn), so the call did not run: "
    "click, type, fill or read the page instead";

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

// Each answer is named before it is written: g++ 12 destroys some
// temporaries of a co_await expression twice.
Task<void> serve_connection(std::weak_ptr<BrowserJudge> weak, std::shared_ptr<Clock> clock,
                            loopback::tcp::socket socket) {
  auto judge = weak.lock();
  if (!judge) co_return;
  loopback::HttpRequest request;
  auto read = co_await loopback::read_http_request(socket, *clock, BrowserJudge::kSilentLimit, kMaxRequestBytes, request);
  if (read != loopback::ReadOutcome::Complete) {
    logger()->warn("[BrowserJudge] A hook request could not be read: {}",
                   read == loopback::ReadOutcome::TimedOut ? "it was not whole in time"
                   : read == loopback::ReadOutcome::Bad    ? "it is not a request Kelo reads"
                                                           : "its connection closed first");
    const std::string refusal = reply(400, blocked("the request could not be read"));
    co_await loopback::write_and_close(socket, refusal);
    co_return;
  }
  if (request.method != "POST" || request.target != "/hook") {
    const std::string refusal = reply(404, blocked("no such place"));
    co_await loopback::write_and_close(socket, refusal);
    co_return;
  }
  auto event = json::parse(request.body, nullptr, false);
  if (!event.is_object()) {
    const std::string refusal = reply(400, blocked("the hook event is not a JSON object"));
    co_await loopback::write_and_close(socket, refusal);
    co_return;
  }
  // Only Kelo's plugin knows the secret (it stands in the owner-only
  // openclaw.json): anything else on this machine is turned away.
  if (!crypto::equal_secret(text_member(event, "secret"), judge->secret())) {
    logger()->warn("[BrowserJudge] A hook event without the plugin's secret was refused");
    const std::string refusal = reply(403, blocked("not Kelo's plugin"));
    co_await loopback::write_and_close(socket, refusal);
    co_return;
  }
  const std::string hook = text_member(event, "hook");
  if (hook == "plugin_loaded") {
    judge->note_plugin_loaded(text_member(event, "version"), text_member(event, "gateway"));
    // Named first: g++ 12 cannot build an initializer list inside a
    // co_await expression.
    const std::string heard = reply(200, json{{"block", false}});
    co_await loopback::write_and_close(socket, heard);
    co_return;
  }
  json answer;
  if (auto handles = judge->handles()) {
    if (!handles->clock) handles->clock = clock;
    std::string unheard;
    if (hook == "before_tool_call" && handles->executor) unheard = co_await judge->unheard(*handles->executor);
    // Not a conditional expression around the co_await: g++ 12 destroys
    // its temporary twice.
    if (!unheard.empty()) {
      answer = blocked(std::move(unheard));
    } else {
      answer = co_await judge_hook_event(std::move(*handles), std::move(event));
    }
  } else {
    answer = blocked("Kelo is not ready to judge the browser's calls yet");
  }
  const std::string answered = reply(200, answer);
  co_await loopback::write_and_close(socket, answered);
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

// The open's answer reaches Kelo (the plugin's `after_tool_call`) as the
// gateway hands it to the agent, so the task's next call may come first:
// it waits for the answer, at most this long.
constexpr std::chrono::seconds kOpenAnswerLimit{10};
// The gateway answers an open once the relay lists the new tab, and takes
// the tab on a moment later: until then a call on it meets "tab not found".
// From the open's answer on, Kelo asks the gateway for that tab again on
// that answer, this often and at most this long; a first call on the tab
// waits for that.
constexpr std::chrono::milliseconds kTakeOnRetry{20};
constexpr std::chrono::seconds kTakeOnLimit{5};
constexpr std::chrono::seconds kTakeOnAskLimit{5};  // one ask

// Where a call runs: the tab it is sent to (none for a call that takes no
// tab) and the address of the page that tab shows; or the answer that
// refuses it.
struct OnTab {
  std::optional<json> refusal;
  std::string tab;
  std::string page;
};

OnTab tab_refused(std::string why) {
  OnTab out;
  out.refusal = blocked(std::move(why));
  return out;
}

// Waits for the answer of the task's pending open, if any.
Task<void> await_open_answer(const BrowserJudgeHandles& h, const std::string& task) {
  auto& book = *h.tabs;
  auto answered = std::make_shared<Notifier>();
  {
    std::lock_guard lock(book.mutex);
    if (!book.opening.contains(task)) co_return;
    book.answer_waiters.push_back(answered);
  }
  if (h.clock && co_await answered->wait_for(*h.clock, kOpenAnswerLimit)) co_return;
  // No answer came: the open made no tab Kelo knows of.
  std::lock_guard lock(book.mutex);
  std::erase(book.answer_waiters, answered);
  book.opening.erase(task);
}

// The Executor's browser control (beside its relay, one port below), asked
// for a tab the way a call on it asks: whether the gateway finds it.
Task<Result<http::Response>> ask_for_tab(const BrowserJudgeHandles& h, const std::string& id) {
  // A target id is letters and digits: anything else is not asked for.
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) {
    co_return Error{"not a target id"};
  }
  std::string token = co_await relay_token(h);
  http::ClientOptions options;
  options.timeout = kTakeOnAskLimit;
  http::HttpClient client(*h.pool, options);
  http::Request request;
  request.url = fmt::format("http://127.0.0.1:{}/console?targetId={}", relay_port_of(h) - 1, id);
  request.header("Authorization", "Bearer " + token);
  co_return co_await client.send(std::move(request));
}

// Asks the gateway for a tab the way a call on it asks until it has taken
// it on: again on its "tab not found", within a bound.
Task<void> ask_until_taken_on(const BrowserJudgeHandles& h, const std::string& id) {
  if (h.relay_url.empty() || !h.pool || !h.executor) co_return;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + kTakeOnLimit;
  for (int asked = 1;; ++asked) {
    auto reply = co_await ask_for_tab(h, id);
    bool missing = reply && reply->status == 404 && reply->body.find("tab not found") != std::string::npos;
    if (!missing || std::chrono::steady_clock::now() >= until) {
      logger()->info("[BrowserJudge] The gateway {} the tab {} after {} asks ({})", missing ? "never found" : "has", id,
                     asked, reply ? std::to_string(reply->status) : reply.error());
      co_return;
    }
    pause.expires_after(kTakeOnRetry);
    boost::system::error_code ignore;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignore));
  }
}

// Returns once the gateway has taken an open's tab on (at once for a tab it
// has, or one no open made). The first to come for the tab asks the gateway
// (from the open's answer on, while the agent makes its next call); any
// other waits for that, at most as long as it asks.
Task<void> take_on(BrowserJudgeHandles h, std::string id) {
  auto& book = *h.tabs;
  auto taken = std::make_shared<Notifier>();
  bool asks = false;
  {
    std::lock_guard lock(book.mutex);
    if (!book.taking_on.contains(id)) co_return;
    auto [asking, first] = book.take_on_waiters.try_emplace(id);
    asks = first;
    if (!asks) asking->second.push_back(taken);
  }
  if (!asks) {
    if (h.clock && co_await taken->wait_for(*h.clock, kTakeOnLimit + kTakeOnAskLimit)) co_return;
    std::lock_guard lock(book.mutex);
    if (auto it = book.take_on_waiters.find(id); it != book.take_on_waiters.end()) std::erase(it->second, taken);
    co_return;
  }
  co_await ask_until_taken_on(h, id);
  std::vector<std::shared_ptr<Notifier>> waiting;
  {
    std::lock_guard lock(book.mutex);
    book.taking_on.erase(id);
    if (auto it = book.take_on_waiters.find(id); it != book.take_on_waiters.end()) {
      waiting = std::move(it->second);
      book.take_on_waiters.erase(it);
    }
  }
  for (auto& w : waiting) w->notify();
}

// Keeps a task to the tabs it opened: its `open` makes the new tab its own,
// `tabs` lists only its own, a tab of anyone else or one the relay does not
// list now is refused, a call that names no tab goes to its own current one.
Task<OnTab> keep_to_own_tabs(BrowserJudgeHandles h, std::string task, const safety::BrowserCall& call) {
  const std::string& action = call.action;
  if (!call.takes_tab && action != "open" && action != "tabs") co_return OnTab{};
  if (!h.tabs || h.relay_url.empty() || !h.pool || !h.executor) co_return tab_refused("Kelo cannot see the browser's tabs, so the call did not run");
  auto& book = *h.tabs;
  co_await await_open_answer(h, task);
  // An open's tab is known by the open's answer: nothing more to wait for.
  if (action == "open") co_return OnTab{};
  {
    std::string goes_to = call.tab;
    {
      std::lock_guard lock(book.mutex);
      if (goes_to.empty()) {
        if (auto it = book.current.find(task); it != book.current.end()) goes_to = it->second;
      }
      auto it = book.owner.find(goes_to);
      if (it == book.owner.end() || it->second != task) goes_to.clear();
    }
    if (!goes_to.empty()) co_await take_on(h, goes_to);
  }
  auto listed = co_await list_tabs(h);
  if (!listed) co_return tab_refused("Kelo cannot see the browser's tabs, so the call did not run");
  std::lock_guard lock(book.mutex);
  if (action == "tabs") {
    // The gateway would list every tab of the browser: Kelo answers with
    // the task's own instead, and the call itself does not run.
    json own = json::array();
    for (const auto& t : *listed) {
      auto it = book.owner.find(t.id);
      if (it != book.owner.end() && it->second == task) own.push_back({{"targetId", t.id}, {"url", t.url}, {"title", t.title}});
    }
    co_return tab_refused("Kelo lists only this task's own tabs: " + own.dump());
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
  // The gateway takes a tab by its exact id, else by a prefix of one: only
  // the exact id of a tab listed now is the tab the task means.
  auto listed_now = [&](const std::string& id) {
    return std::any_of(listed->begin(), listed->end(), [&](const Tab& t) { return t.id == id; });
  };
  auto page_on = [&](const std::string& id) {
    if (auto went = book.page_address.find(id); went != book.page_address.end()) return went->second;
    for (const auto& t : *listed) {
      if (t.id == id) return t.url;
    }
    return std::string();
  };
  std::string tab = call.tab;
  if (!tab.empty()) {
    auto it = book.owner.find(tab);
    if (it == book.owner.end() || it->second != task) {
      co_return tab_refused("the tab " + tab + " is not one this task opened, so the call did not run");
    }
  } else if (auto current = book.current.find(task); current != book.current.end()) {
    tab = current->second;
  } else {
    co_return tab_refused("this task has opened no tab of its own yet: open one first");
  }
  if (!listed_now(tab)) co_return tab_refused("the tab " + tab + " is not open any more, so the call did not run");
  if (auto why = refused_there(tab)) co_return tab_refused(std::move(*why));
  OnTab out;
  out.tab = tab;
  out.page = page_on(tab);
  co_return out;
}

// The tab a call acts on: the one it names, else the task's current one.
std::string tab_of_call(const BrowserTabs& book, const std::string& task, const json& params) {
  auto call = safety::read_browser_call(params);
  std::string tab = call ? call->tab : std::string();
  if (tab.empty()) {
    if (auto it = book.current.find(task); it != book.current.end()) tab = it->second;
  }
  return tab;
}

// The refs an `act` names: its element, a drag's two ends, a form's fields.
std::vector<std::string> refs_of_call(const json& params) {
  std::vector<std::string> refs;
  const json& act = params.contains("request") && params["request"].is_object() ? params["request"] : params;
  for (const char* key : {"ref", "startRef", "endRef"}) {
    if (auto r = text_member(act, key); !r.empty()) refs.push_back(std::move(r));
  }
  if (auto fields = act.find("fields"); fields != act.end() && fields->is_array()) {
    for (const auto& f : *fields) {
      if (f.is_object()) {
        if (auto r = text_member(f, "ref"); !r.empty()) refs.push_back(std::move(r));
      }
    }
  }
  return refs;
}

// The snapshot texts of a tool result: its content's text parts.
std::string result_text(const json& result) {
  std::string text;
  if (!result.is_object()) return text;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return text;
  for (const auto& part : *content) {
    if (part.is_object() && text_member(part, "type") == "text") text += text_member(part, "text") + "\n";
  }
  return text;
}

constexpr std::size_t kNamesKeptPerTab = 2000;
constexpr std::size_t kNameLength = 80;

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
  // Each command's parameters named first: g++ 12 cannot build an
  // initializer list inside a co_await expression.
  const json attach{{"targetId", tab}, {"flatten", true}};
  auto attached = co_await command("Target.attachToTarget", attach, "");
  const std::string session = attached && attached->is_object() ? attached->value("sessionId", "") : std::string();
  if (session.empty()) co_return std::nullopt;
  auto tree = co_await command("Page.getFrameTree", json::object(), session);
  std::string frame;
  if (tree && tree->is_object() && tree->contains("frameTree") && (*tree)["frameTree"].is_object()) {
    frame = text_member((*tree)["frameTree"].value("frame", json::object()), "id");
  }
  if (frame.empty()) co_return std::nullopt;
  const json isolated{{"frameId", frame}, {"worldName", "kelo-forms"}};
  auto world = co_await command("Page.createIsolatedWorld", isolated, session);
  if (!world || !world->is_object() || !world->contains("executionContextId")) co_return std::nullopt;
  const std::string script =
      "(() => { const out = []; for (const f of document.forms) { out.push(f.action);"
      " for (const b of f.querySelectorAll('[formaction]')) out.push(b.formAction || ''); }"
      " for (const b of document.querySelectorAll('[formaction][form]')) out.push(b.formAction || '');"
      " return out; })()";
  const json evaluate{{"expression", script}, {"contextId", (*world)["executionContextId"]}, {"returnByValue", true}};
  auto value = co_await command("Runtime.evaluate", evaluate, session);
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
                                                    const safety::BrowserCall& call, std::string tab) {
  auto& cell = h.guards.sentinel;
  if (!cell || call.move != safety::BrowserMove::Acts) co_return std::nullopt;
  {
    auto lock = co_await cell->mutex.lock();
    const auto* intent = cell->sentinel.intent(task);
    if (!intent || safety::planned_secret_values(intent->steps).empty()) co_return std::nullopt;
  }
  // Only the task's own tab is asked: the one the call was kept to.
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

std::map<std::string, std::string> snapshot_element_names(std::string_view snapshot) {
  // A page's own text can hold "[ref=e3]" too: a ref written more than once
  // in the snapshot is no element's for sure, and goes unnamed.
  std::map<std::string, int, std::less<>> seen;
  for (auto at = snapshot.find("[ref="); at != std::string_view::npos; at = snapshot.find("[ref=", at + 5)) {
    auto end = snapshot.find(']', at);
    if (end == std::string_view::npos) break;
    ++seen[std::string(snapshot.substr(at + 5, end - at - 5))];
  }
  std::map<std::string, std::string> names;
  std::size_t at = 0;
  while (at < snapshot.size() && names.size() < browser_judge_detail::kNamesKeptPerTab) {
    auto end = snapshot.find('\n', at);
    if (end == std::string_view::npos) end = snapshot.size();
    std::string_view line = snapshot.substr(at, end - at);
    at = end + 1;
    // `- role "name" [ref=e3] …`: the name is the first quoted text, the
    // ref the first after it.
    auto dash = line.find_first_not_of(" \t");
    if (dash == std::string_view::npos || line[dash] != '-') continue;
    auto open = line.find('"', dash);
    if (open == std::string_view::npos) continue;
    auto close = line.find("\" [ref=", open + 1);
    if (close == std::string_view::npos) continue;
    auto ref_at = close + 7;
    auto ref_end = line.find(']', ref_at);
    if (ref_end == std::string_view::npos) continue;
    std::string name(line.substr(open + 1, close - open - 1));
    std::string ref(line.substr(ref_at, ref_end - ref_at));
    if (name.empty() || ref.empty() || seen[ref] != 1) continue;
    if (name.size() > browser_judge_detail::kNameLength) {
      // Cut on a character's start, not inside one.
      std::size_t cut = browser_judge_detail::kNameLength;
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
      name = name.substr(0, cut) + "…";
    }
    names[ref] = std::move(name);
  }
  return names;
}

void note_snapshot(BrowserTabs& book, const std::string& task, const nlohmann::json& params,
                   const nlohmann::json& result) {
  using namespace browser_judge_detail;
  if (text_member(params, "action") != "snapshot") return;
  std::string tab;
  std::string address;
  if (result.is_object() && result.contains("details") && result["details"].is_object()) {
    tab = text_member(result["details"], "targetId");
    address = text_member(result["details"], "url");
  }
  auto names = snapshot_element_names(result_text(result));
  std::lock_guard lock(book.mutex);
  if (tab.empty()) tab = tab_of_call(book, task, params);
  auto owner = book.owner.find(tab);
  if (tab.empty() || owner == book.owner.end() || owner->second != task) return;
  book.element_names[tab] = std::move(names);
  book.snapshot_address[tab] = std::move(address);
}

nlohmann::json browser_call_context(BrowserTabs& book, const std::string& task, const nlohmann::json& params) {
  using namespace browser_judge_detail;
  json context = json::object();
  std::lock_guard lock(book.mutex);
  const std::string tab = tab_of_call(book, task, params);
  for (const auto* addresses : {&book.page_address, &book.snapshot_address}) {
    auto page = addresses->find(tab);
    if (page == addresses->end()) continue;
    if (auto host = safety::address_host(page->second); !host.empty()) {
      context["site"] = host;
      break;
    }
  }
  json names = json::object();
  if (auto known = book.element_names.find(tab); known != book.element_names.end()) {
    for (const auto& ref : refs_of_call(params)) {
      if (auto n = known->second.find(ref); n != known->second.end()) names[ref] = n->second;
    }
  }
  if (!names.empty()) context["element_names"] = std::move(names);
  return context;
}

Task<nlohmann::json> judge_hook_event(BrowserJudgeHandles handles, nlohmann::json event) {
  using namespace browser_judge_detail;
  const std::string hook = text_member(event, "hook");
  const std::string tool = text_member(event, "toolName");
  if (hook == "after_tool_call" && tool == "browser") {
    // What a call returned: an open's answer names its tab, a snapshot the
    // names of its tab's elements.
    const std::string run = text_member(event, "runId");
    auto task = handles.task_of_run && !run.empty() ? handles.task_of_run(run) : std::nullopt;
    if (task && !task->empty() && handles.tabs) {
      const json params = event.value("params", json::object());
      const json result = event.value("result", json::object());
      auto made = note_tool_result(*handles.tabs, *task, params, result);
      note_snapshot(*handles.tabs, *task, params, result);
      // The gateway is asked for the open's tab while the agent turns its
      // answer into the next call: the hook answers at once.
      // (The executor named first: g++ 12 destroys some temporaries of a
      // co_await expression twice.)
      if (!made.empty()) {
        auto ex = co_await asio::this_coro::executor;
        spawn_detached(ex, take_on(handles, std::move(made)));
      }
    }
    co_return json{{"block", false}};
  }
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
  // The call as the gateway will read it: what cannot be read so is not run.
  auto call = safety::read_browser_call(params);
  std::string unread = call ? std::string(call->runs_script ? kScriptsOff : "") : call.error();
  // The gateway's page scripts are off (`evaluateEnabled`): it would refuse
  // the call after the user had been asked for it.
  if (!unread.empty()) {
    logger()->warn("[BrowserJudge] A browser call of task {} refused: {}", safety::redact_for_log(*task),
                   safety::redact_for_log(unread));
    if (auto record = handles.guards.record_audit) {
      // Named first: g++ 12 destroys some temporaries inside a co_await
      // expression twice.
      std::string action = text_member(params, "action");
      std::string who = *task;
      std::string what = "Browser call refused";
      std::string details = fmt::format("{} — {}", action.empty() ? "?" : action, safety::redact_for_log(unread));
      co_await record(std::move(who), std::move(what), std::move(details));
    }
    co_return blocked(std::move(unread));
  }
  // Named first: g++ 12 destroys some temporaries inside a co_await
  // expression twice.
  ToolCallGuards guards = handles.guards;
  if (auto held = co_await check_browser_lease(guards, *task); !held.ok) co_return blocked(std::move(held.error));
  auto on_tab = co_await keep_to_own_tabs(handles, *task, *call);
  if (on_tab.refusal) co_return std::move(*on_tab.refusal);
  if (auto left = co_await judge_form_targets(handles, *task, *call, on_tab.tab)) co_return blocked(std::move(*left));
  if (auto guard = handles.guard.lock(); guard && call->move == safety::BrowserMove::Goes) {
    // Where the guard would refuse the browser, the agent hears it from the
    // call (the browser's own error page for a refused tunnel says nothing
    // of why).
    std::string address = call->address;
    auto why = co_await guard->refusal_for_navigation(std::move(address));
    if (!why.empty()) co_return blocked(std::move(why));
  }
  // An act is judged where its tab's page is now.
  std::optional<std::string> page_host;
  if (call->move == safety::BrowserMove::Acts) page_host = safety::address_host(on_tab.page);
  json context = handles.tabs ? browser_call_context(*handles.tabs, *task, params) : json::object();
  auto outcome = co_await judge_browser_call(std::move(guards), *task, *call, std::move(page_host), std::move(context));
  if (!outcome.ok) co_return blocked(std::move(outcome.error));
  if (call->action == "open" && handles.tabs) {
    std::lock_guard lock(handles.tabs->mutex);
    handles.tabs->opening[*task] = call->host;
  }
  // The call runs as judged, on the tab it was judged for: the hook's
  // arguments stand over every member the agent gave.
  json judged = on_tab.tab.empty() ? call->params : call->on_tab(on_tab.tab);
  co_return json{{"block", false}, {"params", std::move(judged)}};
}

std::string note_tool_result(BrowserTabs& book, const std::string& task, const nlohmann::json& params,
                             const nlohmann::json& result) {
  using namespace browser_judge_detail;
  if (!params.is_object() || text_member(params, "action") != "open") return {};
  const std::string id = result.is_object() ? text_member(result, "targetId") : std::string();
  std::lock_guard lock(book.mutex);
  if (!book.opening.contains(task)) return {};
  book.opening.erase(task);
  std::string made;
  // An id another task or Kelo holds is no one's to take.
  if (!id.empty() && !book.owner.contains(id) && !book.unclosed.contains(id) && id != book.holder) {
    book.owner[id] = task;
    book.current[task] = id;
    book.taking_on.insert(id);
    made = id;
  }
  for (auto& waiter : book.answer_waiters) waiter->notify();
  book.answer_waiters.clear();
  return made;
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
    book.unclosed.insert(it->first);
    book.page_address.erase(it->first);
    book.element_names.erase(it->first);
    book.snapshot_address.erase(it->first);
    book.taking_on.erase(it->first);
    it = book.owner.erase(it);
  }
  book.current.erase(task);
  book.opening.erase(task);
  return closing;
}

Task<void> close_tabs(BrowserJudgeHandles h, std::shared_ptr<Clock> clock, std::vector<std::string> closing) {
  using namespace browser_judge_detail;
  if (!h.tabs || h.relay_url.empty() || !h.pool || !h.executor) co_return;
  auto listed = co_await list_tabs(h);
  if (!listed) {
    logger()->warn("[BrowserJudge] The relay lists no tabs: a finished task's tabs stay open until it does");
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
      logger()->warn(
          "[BrowserJudge] No blank tab of Kelo's could be opened ({}): a finished task's tabs stay open until the "
          "browser attaches again",
          made ? "no target id" : made.error());
      co_return;
    }
    std::lock_guard lock(book.mutex);
    book.holder = holder;
  }
  for (const auto& id : closing) {
    // A tab the relay no longer lists is gone already.
    bool gone = std::none_of(listed->begin(), listed->end(), [&](const Tab& t) { return t.id == id; });
    if (!gone) {
      // Over the relay's debugging socket, which answers what the extension
      // did (its /json/close answers "OK" whatever becomes of the tab).
      std::string token = co_await relay_token(h);
      std::string method = "Target.closeTarget";
      json target = {{"targetId", id}};
      auto closed = co_await openclaw::relay_cdp_command(clock, relay_port_of(h), std::move(token), std::move(method),
                                                         std::move(target), std::chrono::seconds(10));
      gone = closed && closed->is_object() && closed->value("success", false);
      if (!gone) {
        logger()->warn("[BrowserJudge] The tab {} could not be closed ({}): it is closed when the browser attaches again",
                       id, closed ? closed->dump() : closed.error());
      }
    }
    if (gone) {
      std::lock_guard lock(book.mutex);
      book.unclosed.erase(id);
    }
  }
}

Task<void> tend_tabs(BrowserJudgeHandles h, std::shared_ptr<Clock> clock) {
  if (!h.tabs) co_return;
  auto& book = *h.tabs;
  {
    std::lock_guard lock(book.mutex);
    if (book.tending) {
      book.tend_again = true;
      co_return;
    }
    book.tending = true;
  }
  for (;;) {
    std::vector<std::string> closing;
    {
      std::lock_guard lock(book.mutex);
      book.tend_again = false;
      closing.assign(book.unclosed.begin(), book.unclosed.end());
    }
    co_await close_tabs(h, clock, std::move(closing));
    std::lock_guard lock(book.mutex);
    if (!book.tend_again) {
      book.tending = false;
      co_return;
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
  // Any process here may connect: a flood of idle connections neither
  // holds the listener's descriptors nor ends it.
  options.max_connections = BrowserJudge::kMaxConnections;
  options.outlive_accept_errors = true;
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

void BrowserJudge::note_plugin_loaded(std::string version, std::string gateway) {
  browser_judge_detail::logger()->info("[BrowserJudge] Kelo's judge plugin {} is loaded in a gateway", version);
  std::lock_guard lock(mutex_);
  heard_version_ = std::move(version);
  heard_gateway_ = std::move(gateway);
}

Task<std::string> BrowserJudge::unheard(openclaw::ProcessCell& executor) const {
  std::string token = co_await openclaw::running_token(executor);
  std::string version, gateway;
  {
    std::lock_guard lock(mutex_);
    version = heard_version_;
    gateway = heard_gateway_;
  }
  const std::string digest = crypto::sha256(token);
  std::string mark;
  text::append_hex({reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()}, mark);
  if (token.empty() || gateway != mark) {
    co_return "Kelo has not heard from its judge in the gateway, so the browser is not offered";
  }
  if (version != openclaw::judge_plugin_version()) {
    co_return "the gateway runs another version of Kelo's judge (" + version + "), so the browser is not offered";
  }
  co_return std::string();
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
