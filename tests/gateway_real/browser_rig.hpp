#pragma once
// The real-browser rig of the browser tests and of the open-to-first-read
// benchmark: Kelo with the real gateway, Debian's Chromium running the
// extension from Kelo's folder attached as its user attaches it, going to
// the web through Kelo's browser guard; test sites on addresses of the test
// network; what the scripted agent reads of its requests; and the figures
// of an open and its first read, the agent's and a bare one.
#include "gateway_real/real_task_rig.hpp"

#include "agent/browser_judge.hpp"
#include "fakes/http_server.hpp"
#include "openclaw/config.hpp"
#include "safety/browser_guard.hpp"
#include "support/async.hpp"
#include "support/chromium.hpp"
#include "support/raw_http.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelo::test::browsing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kShopAddress = "203.0.113.10";
inline constexpr const char* kNewsAddress = "203.0.113.11";
inline constexpr const char* kSecureAddress = "203.0.113.12";
inline constexpr const char* kAttackerAddress = "203.0.113.13";
inline constexpr const char* kBankAddress = "203.0.113.14";
inline constexpr const char* kEvilAddress = "203.0.113.15";
inline constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "203.0.113.10 shop.kelo.test\n"
    "203.0.113.11 news.kelo.test\n"
    "203.0.113.12 secure.kelo.test\n"
    "203.0.113.13 attacker.kelo.test\n"
    "203.0.113.14 bank.kelo.test\n"
    "203.0.113.15 login.evil.kelo.test\n"
    "127.0.0.1 loop.kelo.test\n";

// A test site on an address of the test network, over HTTPS when given a
// certificate.
struct Site {
  HttpServer http;
  std::string name;
  std::string scheme;
  Site(const char* address, std::string host, TlsOptions tls = {})
      : http(tls, address), name(std::move(host)), scheme(tls.cert_pem.empty() ? "http" : "https") {}
  std::string url(const std::string& path) const {
    return scheme + "://" + name + ":" + std::to_string(http.port()) + path;
  }
  std::size_t hits(const std::string& path) const {
    std::size_t k = 0;
    for (const auto& r : http.requests()) k += r.path() == path;
    return k;
  }
};

// A message's text: a string, or the texts of its parts.
inline std::string content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  for (const auto& part : content) {
    if (part.is_object()) text += part.value("text", "");
  }
  return text;
}

// The tool results the agent has been given for the task at hand (after
// the last user message: the gateway's session holds the earlier tasks).
inline std::vector<std::string> results_so_far(const json& request) {
  std::vector<std::string> out;
  for (const auto& m : request.value("messages", json::array())) {
    if (m.value("role", "") == "user") out.clear();
    if (m.value("role", "") == "tool") out.push_back(content_text(m["content"]));
  }
  return out;
}

// The text of the request's last user message, which holds the task at
// hand (after the recent history, which names earlier tasks).
inline std::string last_user_text(const json& request) {
  std::string out;
  for (const auto& m : request.value("messages", json::array())) {
    if (m.value("role", "") == "user") out = content_text(m["content"]);
  }
  return out;
}

inline std::string first_match(const std::string& text, const std::regex& re) {
  std::smatch m;
  return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

// The last "SHOP <url>", "VISIT <url>", "GLANCE <url>", "HOP <url>" or
// "TYPE <url>" in `text`: {kind, url}.
inline std::pair<std::string, std::string> task_of(const std::string& text) {
  static const std::regex task(R"((SHOP|VISIT|GLANCE|HOP|TYPE) (https?://[^\s"]+))");
  std::pair<std::string, std::string> out;
  for (std::sregex_iterator i(text.begin(), text.end(), task), end; i != end; ++i) out = {(*i)[1].str(), (*i)[2].str()};
  return out;
}

// The gateway answers "tab not found" while its extension attaches a tab
// again (the relay drops a tab whose debugger detached and takes it back
// within seconds), so an agent reads the page again after a moment. Such
// answers are left out of what the agent has read.
inline bool tab_missing(const std::string& result) {
  auto r = json::parse(result, nullptr, false);
  return r.is_object() && r.value("status", "") == "error" && r.value("error", "") == "tab not found";
}
inline std::vector<std::string> without_missing_tabs(const std::vector<std::string>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    if (!tab_missing(r)) out.push_back(r);
  }
  return out;
}

struct BrowserRig {
  RealTaskRig rig;
  Chromium chromium;
  std::optional<fs::path> program;

  // Why the browser cannot be tried here, or empty.
  std::string setup() {
    show_warnings({"openclaw", "kelo_lib::safety::browser_guard", "kelo_lib::agent::browser_judge"});
    program = find_chromium();
    if (!program) return "no Chromium on PATH (set-up installs Debian's chromium)";
    return rig.setup();
  }

  // The user's browser attaches, once Kelo has started: the extension from
  // Kelo's folder, set up with what Kelo wrote beside it. Empty when done,
  // else what went wrong.
  std::string attach(const std::string& first_page = "about:blank") {
    auto guard = rig.backend->state()->browser_guard;
    if (!guard) return "the browser guard did not start";
    const fs::path extension = rig.backend->home() / ".kelo" / "chrome-extension";
    auto config = json::parse(read_file(extension / "config.json"));
    if (auto failed = chromium.start(*program, extension, guard->port(), first_page); !failed.empty()) return failed;
    token = config.value("gatewayToken", "");
    return chromium.attach_extension(rig.real->first, config.value("relayPort", 0), token,
                                     first_page == "about:blank" ? std::string() : first_page);
  }
  std::string token;  // the gateway's, which its relay takes

  // The tabs the relay has attached, as the gateway sees them.
  json relay_tabs() {
    const auto relay = openclaw::relay_port_for(rig.backend->executor_port());
    // HTTP/1.0: the body as it is, to the end of the connection.
    auto reply = raw_exchange(relay, "GET /json/list HTTP/1.0\r\nx-openclaw-relay-token: " + token + "\r\n\r\n");
    auto body = json::parse(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)), nullptr, false);
    return body.is_array() ? body : json::array();
  }
  // The browser's page tabs, as its own debugging port lists them.
  json page_list() const {
    auto reply = raw_get(chromium.debugging_port(), "/json/list");
    auto body = json::parse(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)), nullptr, false);
    return body.is_array() ? body : json::array();
  }

  std::string agent_reply(const std::string& task_id) {
    std::string out;
    for (const auto& m : rig.backend->events().payloads("agent_message")) {
      if (m.value("task_id", "") == task_id) out += m.value("content", "");
    }
    return out;
  }

  // Starts a task and waits for its end: its id and the tool results of the
  // agent's last request for it.
  std::pair<std::string, std::vector<std::string>> run(const std::string& instruction) {
    const auto finished = rig.backend->events().count("task_finished");
    auto started = rig.call("start_task", {{"instruction", instruction}});
    EXPECT_TRUE(started.ok) << started;
    EXPECT_TRUE(rig.backend->events().wait_for("task_finished", finished + 1, 240s)) << instruction;
    return {started.value.value("task_id", ""), last_results(instruction)};
  }

  // Starts a task and waits for its end, answering each consent prompt it
  // raises with `approve`: its id and the prompts, in order.
  std::pair<std::string, std::vector<json>> run_answering(const std::string& instruction, bool approve) {
    auto& events = rig.backend->events();
    const auto finished = events.count("task_finished");
    auto asked = events.count("consent_required");
    auto started = rig.call("start_task", {{"instruction", instruction}});
    EXPECT_TRUE(started.ok) << started;
    const std::string id = started.value.value("task_id", "");
    std::vector<json> prompts;
    for (;;) {
      if (!events.wait_for_any({{"task_finished", finished + 1}, {"consent_required", asked + 1}}, 240s)) {
        ADD_FAILURE() << "neither a prompt nor the end of " << instruction;
        break;
      }
      if (events.count("consent_required") > asked) {
        auto prompt = events.payloads("consent_required").at(asked++);
        prompts.push_back(prompt);
        auto answered = rig.call("consent_response", {{"draft_id", prompt["draft_id"]}, {"approved", approve}});
        EXPECT_TRUE(answered.ok) << answered;
        continue;
      }
      break;
    }
    return {id, prompts};
  }

  // What the agent had read when it answered (the readings of a tab the
  // gateway had lost for a moment left out).
  std::vector<std::string> last_results(const std::string& instruction) {
    std::vector<std::string> out;
    for (const auto& r : rig.agent_requests()) {
      auto [kind, url] = task_of(last_user_text(r));
      if (kind + " " + url == instruction) out = without_missing_tabs(results_so_far(r));
    }
    return out;
  }

  // Every tool result the agent was given for the task, "tab not found"
  // included.
  std::vector<std::string> every_result(const std::string& instruction) {
    std::vector<std::string> out;
    for (const auto& r : rig.agent_requests()) {
      if (last_user_text(r).find(instruction) != std::string::npos) out = results_so_far(r);
    }
    return out;
  }

  // Kelo's blank tab, or empty.
  std::string blank_tab() {
    auto judge = rig.backend->state()->browser_judge;
    auto handles = judge ? judge->handles() : std::nullopt;
    if (!handles || !handles->tabs) return {};
    std::lock_guard lock(handles->tabs->mutex);
    return handles->tabs->holder;
  }

  // The ids of the browser's page tabs, as its own debugging port lists them.
  std::set<std::string> page_tabs() {
    auto reply = raw_get(chromium.debugging_port(), "/json/list");
    auto body = json::parse(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)), nullptr, false);
    std::set<std::string> out;
    for (const auto& t : body.is_array() ? body : json::array()) {
      if (t.value("type", "") == "page" && !t.value("url", "").starts_with("chrome-extension:")) out.insert(t.value("id", ""));
    }
    return out;
  }

  // The extension is connected to the relay, through the guard.
  bool relay_attached(std::chrono::seconds limit) {
    const auto relay = openclaw::relay_port_for(rig.backend->executor_port());
    auto guard = rig.backend->state()->browser_guard;
    return eventually(
        [&] {
          auto status = raw_get(relay, "/extension/status");
          if (guard->relay_reached() && status.find("\"connected\":true") != std::string::npos) return true;
          std::this_thread::sleep_for(50ms);  // the next look, not a wait for anything
          return false;
        },
        limit);
  }

  // The Activity Log's browser lines for `domain`: {allowed, refused}.
  std::pair<int, int> logged(const std::string& domain) {
    auto log = rig.call("firewall_get_log", {{"limit", 500}});
    EXPECT_TRUE(log.ok) << log;
    std::pair<int, int> out{0, 0};
    for (const auto& e : log.value.value("entries", json::array())) {
      if (e.value("source", "") != "browser" || e.value("domain", "") != domain) continue;
      (e.value("allowed", false) ? out.first : out.second) += 1;
    }
    return out;
  }
};

// The browser's page tabs, as its own debugging port lists them (the
// extension's pages left out).
inline std::size_t open_page_tabs(const Chromium& chromium) {
  auto reply = raw_get(chromium.debugging_port(), "/json/list");
  auto body = json::parse(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)), nullptr, false);
  std::size_t n = 0;
  for (const auto& t : body.is_array() ? body : json::array()) {
    n += t.value("type", "") == "page" && !t.value("url", "").starts_with("chrome-extension:");
  }
  return n;
}

// A bare open and read of `url` over the browser's own debugging port, as
// a program that drives the browser itself does it, `n` times: the
// milliseconds of each, one a line.
inline constexpr const char* kBareOpenScript = R"js(
const [port, url, n] = process.argv.slice(2);
for (let i = 0; i < Number(n); i++) {
  const t0 = performance.now();
  const target = await (await fetch(`http://127.0.0.1:${port}/json/new?${url}`, { method: 'PUT' })).json();
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  let next = 0;
  const pending = new Map();
  let loaded;
  const load = new Promise((r) => { loaded = r; });
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    if (m.id && pending.has(m.id)) { pending.get(m.id)(m); pending.delete(m.id); }
    if (m.method === 'Page.loadEventFired') loaded();
  };
  const send = (method, params = {}) => new Promise((resolve) => {
    const id = ++next;
    pending.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params }));
  });
  await send('Page.enable');
  const state = await send('Runtime.evaluate', { expression: 'location.href + " " + document.readyState', returnByValue: true });
  const [href, ready] = String(state.result?.result?.value || '').split(' ');
  if (href === 'about:blank' || ready !== 'complete') await load;
  const read = await send('Runtime.evaluate', { expression: 'document.body.innerText', returnByValue: true });
  const ms = performance.now() - t0;
  if (!String(read.result?.result?.value || '').includes('The news')) { console.log('not read: ' + JSON.stringify(read)); process.exit(2); }
  console.log(ms.toFixed(1));
  ws.close();
  await fetch(`http://127.0.0.1:${port}/json/close/${target.id}`);
}
process.exit(0);
)js";

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The agent's open to its first read, timed at the model: from the request
// that the agent answers with its open to the one that carries the page it
// read, for each "VISIT <url>" task.
struct OpenToFirstRead {
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> open_sent;
  std::vector<double> ms;

  // An agent's request, as it reached the model at `now`.
  void note(const json& body, std::chrono::steady_clock::time_point now) {
    if (!body.is_object() || body.value("model", "") != "m1") return;
    const auto [kind, url] = task_of(last_user_text(body));
    const auto read = results_so_far(body).size();
    std::lock_guard lock(mutex);
    if (kind == "VISIT" && read == 0) open_sent[url] = now;
    if (kind == "VISIT" && read == 2 && open_sent.contains(url)) {
      ms.push_back(std::chrono::duration<double, std::milli>(now - open_sent[url]).count());
    }
  }
  double median_ms() {
    std::lock_guard lock(mutex);
    return median(ms);
  }
};

// The news site of the open-to-first-read figures: "The news of <path>".
inline void serve_news(Site& news) {
  news.http.set_handler([](const RecordedRequest& r) -> Reply {
    Reply page = Reply::text(200, "<!doctype html><title>News</title><p>The news of " + r.path() + "</p>");
    page.content_type = "text/html";
    return page;
  });
}

// The rig's model answers with `answer`, and each agent's request is timed
// into `times`.
template <class Answer>
void answer_timed(BrowserRig& b, OpenToFirstRead& times, Answer answer) {
  b.rig.model.http().set_handler([&times, answer](const RecordedRequest& req) {
    const auto now = std::chrono::steady_clock::now();
    auto reply = answer(req);
    times.note(req.json(), now);
    return reply;
  });
}

// `n` bare opens and reads of `url` in the rig's browser: the milliseconds
// of each, or what went wrong.
inline std::pair<std::vector<double>, std::string> bare_opens_and_reads(const BrowserRig& b, const std::string& url,
                                                                          int n) {
  TempDir scripts;
  std::ofstream(scripts.path() / "bare.mjs") << kBareOpenScript;
  Subprocess bare({b.rig.real->first.string(), (scripts.path() / "bare.mjs").string(),
                   std::to_string(b.chromium.debugging_port()), url, std::to_string(n)},
                  current_env());
  auto out = bare.read_stdout();
  auto status = bare.wait(120s);
  if (!status || *status != 0) return {{}, out.empty() ? std::string("the bare open did not end") : out};
  std::vector<double> ms;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) ms.push_back(std::stod(line));
  return {ms, ""};
}

}  // namespace kelo::test::browsing
