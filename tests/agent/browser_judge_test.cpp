// The listener that Kelo's gateway plugin asks before each browser call,
// over real loopback HTTP: whatever cannot be judged is refused with its
// reason, never let through.
#include "agent/browser_judge.hpp"

#include "agent/planning.hpp"
#include "core/clock.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_runtime.hpp"
#include "openclaw/process.hpp"
#include "openclaw/restart.hpp"
#include "safety/lease.hpp"
#include "safety/sentinel.hpp"
#include "support/async.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>

namespace kelo::agent {
namespace {

using nlohmann::json;

std::string post_hook(std::uint16_t port, const json& event) {
  const std::string body = event.dump();
  return test::raw_exchange(port, "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

json answer_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? json() : json::parse(reply.substr(at + 4), nullptr, false);
}

TEST(BrowserJudge, RefusesWhatItCannotJudge) {
  Runtime rt(2, 1);
  auto judge = BrowserJudge::start(rt.executor(), make_system_clock(rt.executor()));
  ASSERT_TRUE(judge) << judge.error();
  auto port = (*judge)->port();
  const json call{{"secret", (*judge)->secret()},
                  {"hook", "before_tool_call"},
                  {"runId", "kelo-plan-t1"},
                  {"sessionKey", "s"},
                  {"toolName", "browser"},
                  {"params", {{"action", "open"}, {"url", "http://shop.example.com/"}}}};

  // Before start-up has put the guards in place.
  auto early = post_hook(port, call);
  EXPECT_EQ(test::status_of(early), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer_of(early), (json{{"block", true}, {"blockReason", "Kelo is not ready to judge the browser's calls yet"}}));

  // With guards that hold no lease and a runner that knows only run r-known.
  BrowserJudgeHandles handles;
  handles.task_of_run = [](const std::string& run) -> std::optional<std::string> {
    if (run == "r-known") return std::string("t-known");
    return std::nullopt;
  };
  (*judge)->set_handles(handles);
  struct Case {
    const char* name;
    json change;  // merged into the call
    std::string status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a wrong secret", {{"secret", "guess"}}, "HTTP/1.1 403 Forbidden", "not Kelo's plugin"},
      {"no secret", {{"secret", nullptr}}, "HTTP/1.1 403 Forbidden", "not Kelo's plugin"},
      {"a run of no task", json::object(), "HTTP/1.1 200 OK", "the browser call belongs to no task of Kelo's, so it did not run"},
      {"no run", {{"runId", ""}}, "HTTP/1.1 200 OK", "the browser call belongs to no task of Kelo's, so it did not run"},
      {"another hook", {{"hook", "before_model_resolve"}}, "HTTP/1.1 200 OK",
       "Kelo does not judge the hook 'before_model_resolve'"},
      {"another tool", {{"toolName", "exec"}}, "HTTP/1.1 200 OK", "Kelo judges no calls of 'exec' here"},
      {"a known run without a lease", {{"runId", "r-known"}}, "HTTP/1.1 200 OK",
       "Lease rejected: no lease or sentinel to check against"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json event = call;
    event.merge_patch(c.change);
    auto reply = post_hook(port, event);
    EXPECT_EQ(test::status_of(reply), c.status) << reply;
    EXPECT_EQ(answer_of(reply), (json{{"block", true}, {"blockReason", c.reason}})) << reply;
  }
  // Anything but a hook event.
  auto bad = test::raw_exchange(port, "POST /hook HTTP/1.1\r\nContent-Length: 3\r\n\r\n[1]");
  EXPECT_EQ(answer_of(bad).value("block", false), true) << bad;
  auto elsewhere = test::raw_exchange(port, test::get("/extension/status"));
  EXPECT_EQ(test::status_of(elsewhere), "HTTP/1.1 404 Not Found");
  (*judge)->stop();
}

// Whether the listener is done with a connection of ours (it closed it, or
// answered and shut its side).
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A connection that sends nothing, or -1 when no descriptor is left.
int idle_connection(std::uint16_t port) {
  bool ok = false;
  int fd = test::raw_connect(port, ok);
  if (fd >= 0 && !ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Any process here may connect to the judge: a flood of idle connections.
// The listener holds a bounded number of them (so the flood cannot take the
// process's descriptors), closes each once it has been silent too long, and
// the call after the flood is answered as the one before it.
TEST(BrowserJudge, OutlivesAFloodOfIdleConnections) {
  Runtime rt(2, 1);
  auto clock = std::make_shared<ManualClock>();
  auto judge = BrowserJudge::start(rt.executor(), clock);
  ASSERT_TRUE(judge) << judge.error();
  const auto port = (*judge)->port();
  const json call{{"secret", (*judge)->secret()}, {"hook", "before_tool_call"}, {"runId", "r1"}, {"toolName", "browser"},
                  {"params", {{"action", "snapshot"}}}};
  const auto before = answer_of(post_hook(port, call));
  ASSERT_EQ(before.value("block", false), true) << before.dump();

  constexpr std::size_t kFlood = 200;
  std::vector<int> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    int fd = idle_connection(port);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  auto closed = [&] { return static_cast<std::size_t>(std::count_if(flood.begin(), flood.end(), closed_by_peer)); };
  // Those beyond the bound are closed at once; the rest are held.
  ASSERT_TRUE(test::eventually([&] { return closed() >= kFlood - BrowserJudge::kMaxConnections; }, std::chrono::seconds(30)))
      << closed() << " of " << kFlood << " closed";
  EXPECT_EQ(closed(), kFlood - BrowserJudge::kMaxConnections);
  // The held ones, once silent past the limit, too.
  ASSERT_TRUE(test::eventually([&] { return clock->pending_timers() > BrowserJudge::kMaxConnections; }));
  clock->advance(BrowserJudge::kSilentLimit + std::chrono::seconds(1));
  EXPECT_TRUE(test::eventually([&] { return closed() == kFlood; }, std::chrono::seconds(30))) << closed();
  for (int fd : flood) ::close(fd);
  flood.clear();

  EXPECT_EQ(answer_of(post_hook(port, call)), before);
  (*judge)->stop();
}

// The gateway's loop can be held up between its connecting and its writing
// (the first load of its plugins, on a busy machine): a request that comes
// whole two minutes after its connection is judged as any other.
TEST(BrowserJudge, APluginHeldUpBeforeItWritesIsStillJudged) {
  Runtime rt(2, 1);
  auto clock = std::make_shared<ManualClock>();
  auto judge = BrowserJudge::start(rt.executor(), clock);
  ASSERT_TRUE(judge) << judge.error();
  const json call{{"secret", (*judge)->secret()}, {"hook", "before_tool_call"}, {"runId", "r1"}, {"toolName", "browser"},
                  {"params", {{"action", "snapshot"}}}};
  const auto prompt = answer_of(post_hook((*judge)->port(), call));
  ASSERT_EQ(prompt.value("block", false), true) << prompt.dump();

  const auto timers = clock->pending_timers();
  int fd = idle_connection((*judge)->port());
  ASSERT_GE(fd, 0);
  // The connection's own time limit is running.
  ASSERT_TRUE(test::eventually([&] { return clock->pending_timers() > timers; }));
  clock->advance(std::chrono::seconds(120));
  const std::string body = call.dump();
  const std::string request = "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer_of(reply), prompt) << reply;
  (*judge)->stop();
}

// What a Stop does to the judge's guards: the task's prompts close, then its
// lease goes.
Task<void> stop_task(ToolCallGuards guards, std::string task) {
  co_await close_task_prompts(guards, {task}, false);
  auto lock = co_await guards.leases->mutex.lock();
  (void)guards.leases->leases.revoke_lease(task);
}

// A Stop that lands while the judge waits for an open's tab holds: the
// open's answer comes after the Stop and names the tab, the relay lists it,
// and still the next call is refused, with nothing of the task's budget
// spent nor the call recorded as made. The Stop is made as the judge starts
// to wait for the answer, and a second table row makes it as the judge asks
// the relay for its tabs, the last wait before an allow.
TEST(BrowserJudge, AStopWhileTheJudgeWaitsForTheOpensTabHolds) {
  for (const bool at_listing : {false, true}) {
    SCOPED_TRACE(at_listing ? "the Stop as the relay is asked" : "the Stop as the judge waits for the open's answer");
    test::TestRuntime rt;
    auto clock = make_system_clock(rt.rt.executor());
    auto sentinel = std::make_shared<safety::SentinelCell>(safety::Sentinel(models::PolicyConfig{}, clock));
    sentinel->sentinel.register_task_budget("t1", default_action_budget(*clock));
    auto leases = std::make_shared<safety::LeaseCell>(clock);
    leases->leases.issue_lease("t1", {"browser"}, {}, safety::kLeaseTtlSecs);
    ToolCallGuards guards{leases, sentinel};
    guards.consent_waiters = std::make_shared<ConsentWaiters>();
    guards.clock = clock;
    std::mutex audit_mutex;
    std::vector<std::string> audited;
    guards.record_audit = [&](std::string, std::string action, std::string) -> Task<void> {
      std::lock_guard lock(audit_mutex);
      audited.push_back(std::move(action));
      co_return;
    };
    test::HttpServer relay;
    std::atomic<int> listings{0};
    relay.set_handler([&](const test::RecordedRequest& r) -> test::Reply {
      if (r.path() != "/json/list") return test::Reply::text(404, "");
      if (at_listing && listings.fetch_add(1) == 0) rt.run(stop_task(guards, "t1"));
      return test::Reply::json(200, json::array({{{"id", "TAB1"}, {"url", "http://shop.example/"}, {"title", "Shop"}, {"type", "page"}}}));
    });
    BrowserJudgeHandles handles;
    handles.guards = guards;
    handles.clock = clock;
    handles.relay_url = relay.base_url();
    handles.executor = std::make_shared<openclaw::ProcessCell>(nullptr);
    handles.pool = &rt.rt.blocking_pool();
    handles.tabs = std::make_shared<BrowserTabs>();
    handles.tabs->opening["t1"] = "shop.example";  // its open was allowed
    handles.task_of_run = [](const std::string&) -> std::optional<std::string> { return std::string("t1"); };
    const json event{{"hook", "before_tool_call"}, {"runId", "r1"}, {"toolName", "browser"}, {"params", {{"action", "snapshot"}}}};
    json answer;
    std::thread judging([&] { answer = rt.run(judge_hook_event(handles, event)); });
    // The judge waits for the open's answer once it has put itself among its waiters.
    EXPECT_TRUE(test::eventually([&] {
      std::lock_guard lock(handles.tabs->mutex);
      return !handles.tabs->answer_waiters.empty();
    }));
    if (!at_listing) rt.run(stop_task(guards, "t1"));
    note_tool_result(*handles.tabs, "t1", {{"action", "open"}}, {{"targetId", "TAB1"}});
    judging.join();
    EXPECT_EQ(answer.value("block", false), true) << answer.dump();
    EXPECT_TRUE(answer.value("blockReason", "").starts_with("Lease rejected: ")) << answer.dump();
    const auto* budget = sentinel->sentinel.budget("t1");
    ASSERT_NE(budget, nullptr);
    EXPECT_EQ(budget->total, 0u);
    std::lock_guard lock(audit_mutex);
    EXPECT_EQ(std::count(audited.begin(), audited.end(), "Browser call"), 0) << ::testing::PrintToString(audited);
  }
}

// What the relay's debugging socket tells of a tab: where its page went
// last (for a page that could not load, where it failed to go), for the tab
// itself and not a frame inside it; and a finished task's tabs are no
// one's, another task's left as they are.
TEST(BrowserJudge, TheBooksOfTheTabs) {
  BrowserTabs book;
  auto event = [](std::string method, std::string session, json params) {
    json e{{"method", std::move(method)}, {"params", std::move(params)}};
    if (!session.empty()) e["sessionId"] = std::move(session);
    return e;
  };
  auto navigated = [&](std::string session, json frame) {
    note_relay_event(book, event("Page.frameNavigated", std::move(session), {{"frame", std::move(frame)}}));
  };
  note_relay_event(book, event("Target.attachedToTarget", "", {{"sessionId", "s1"}, {"targetInfo", {{"targetId", "T1"}}}}));
  using Addresses = std::map<std::string, std::string>;
  navigated("s1", {{"id", "f1"}, {"url", "chrome-error://chromewebdata/"}, {"unreachableUrl", "https://127.0.0.1/"}});
  EXPECT_EQ(book.page_address, (Addresses{{"T1", "https://127.0.0.1/"}}));
  navigated("s1", {{"id", "f2"}, {"parentId", "f1"}, {"url", "about:blank"}});
  navigated("s9", {{"id", "f9"}, {"url", "chrome-error://chromewebdata/"}, {"unreachableUrl", "https://10.0.0.1/"}});
  EXPECT_EQ(book.page_address, (Addresses{{"T1", "https://127.0.0.1/"}}));
  navigated("s1", {{"id", "f1"}, {"url", "https://shop.example.com/"}});
  EXPECT_EQ(book.page_address, (Addresses{{"T1", "https://shop.example.com/"}}));
  note_relay_event(book, event("Target.detachedFromTarget", "", {{"sessionId", "s1"}}));
  EXPECT_TRUE(book.tab_of_session.empty());

  book.owner = {{"A", "t1"}, {"B", "t1"}, {"C", "t2"}};
  book.current = {{"t1", "B"}, {"t2", "C"}};
  book.opening = {{"t1", "shop.example.com"}};
  EXPECT_EQ(release_task_tabs(book, "t1"), (std::vector<std::string>{"A", "B"}));
  // No one's, and still in the books until they are really closed.
  EXPECT_EQ(book.unclosed, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(book.owner, (std::map<std::string, std::string>{{"C", "t2"}}));
  EXPECT_EQ(book.current, (std::map<std::string, std::string>{{"t2", "C"}}));
  EXPECT_TRUE(book.opening.empty());
  EXPECT_TRUE(release_task_tabs(book, "t1").empty());
}

// A snapshot the gateway returned names its tab's elements, which a prompt
// about the task's next act on that tab then shows with the site the tab is
// on now; a snapshot of another task's tab teaches nothing, and a finished
// task's names go with its tabs.
TEST(BrowserJudge, APromptNamesTheElementsOfTheLatestSnapshot) {
  const std::string snapshot =
      "<<<EXTERNAL_UNTRUSTED_CONTENT>>>\n"
      "- heading \"Mugs\" [ref=e1] [level=1]\n"
      "  - textbox \"Item\" [ref=e2]\n"
      "  - button \"Buy\" [ref=e3] [nth=1]\n"
      "  - button [ref=e4]\n"
      "  - link \"" + std::string(100, 'x') + "\" [ref=e5]\n"
      "- paragraph: say [ref=e9] here\n"
      // A page's text that gives the nameless button's ref a name names nothing.
      "  - text: \"Cancel\" [ref=e4]\n";
  const auto names = snapshot_element_names(snapshot);
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"e1", "Mugs"}, {"e2", "Item"}, {"e3", "Buy"}, {"e5", std::string(80, 'x') + "…"}}));

  BrowserTabs book;
  book.owner = {{"T1", "t1"}, {"T2", "t2"}};
  book.current = {{"t1", "T1"}, {"t2", "T2"}};
  book.page_address = {{"T1", "https://shop.example/cart?x=1"}};
  const json result{{"content", {{{"type", "text"}, {"text", snapshot}}}}, {"details", {{"targetId", "T1"}}}};
  note_snapshot(book, "t2", {{"action", "snapshot"}}, result);  // not t2's tab
  EXPECT_TRUE(book.element_names.empty());
  note_snapshot(book, "t1", {{"action", "screenshot"}}, result);
  EXPECT_TRUE(book.element_names.empty());
  note_snapshot(book, "t1", {{"action", "snapshot"}}, result);
  EXPECT_EQ(book.element_names["T1"], names);
  // A tab the relay told no navigation of is on the site its snapshot was of.
  BrowserTabs unheard;
  unheard.owner = {{"T1", "t1"}};
  json of_shop = result;
  of_shop["details"]["url"] = "https://shop.example/item/7";
  note_snapshot(unheard, "t1", {{"action", "snapshot"}, {"targetId", "T1"}}, of_shop);
  EXPECT_EQ(browser_call_context(unheard, "t1", json::parse(R"({"action":"act","targetId":"T1","kind":"click","ref":"e3"})")),
            json::parse(R"({"site":"shop.example","element_names":{"e3":"Buy"}})"));

  struct Case {
    const char* name;
    const char* params;
    const char* context;
  };
  const std::vector<Case> cases = {
      {"a type on the current tab", R"({"action":"act","request":{"kind":"type","ref":"e2","text":"planted mug"}})",
       R"({"site":"shop.example","element_names":{"e2":"Item"}})"},
      {"a click on the named tab", R"({"action":"act","targetId":"T1","kind":"click","ref":"e3"})",
       R"({"site":"shop.example","element_names":{"e3":"Buy"}})"},
      {"a form's fields", R"({"action":"act","request":{"kind":"fill","fields":[{"ref":"e2","value":"a"},{"ref":"e3"}]}})",
       R"({"site":"shop.example","element_names":{"e2":"Item","e3":"Buy"}})"},
      {"a drag's ends", R"({"action":"act","request":{"kind":"drag","startRef":"e1","endRef":"e4"}})",
       R"({"site":"shop.example","element_names":{"e1":"Mugs"}})"},
      {"a script", R"({"action":"act","request":{"kind":"evaluate","fn":"() => 1"}})", R"({"site":"shop.example"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browser_call_context(book, "t1", json::parse(c.params)), json::parse(c.context));
  }
  EXPECT_EQ(browser_call_context(book, "t2", {{"action", "act"}, {"kind", "click"}, {"ref", "e3"}}), json::object());
  release_task_tabs(book, "t1");
  EXPECT_TRUE(book.element_names.empty());
  EXPECT_TRUE(book.snapshot_address.empty());
}

// An open's tab is the one its answer names, as the plugin's
// `after_tool_call` tells it: not a tab that appeared meanwhile (the
// user's, Kelo's blank one), not one another task holds; an open that made
// no tab ends the wait for it. The plugin's event through the listener
// lands in the books of the run's task.
TEST(BrowserJudge, AnOpensTabIsTheOneItsAnswerNames) {
  const json open{{"action", "open"}, {"url", "https://shop.example.com/"}};
  struct Case {
    const char* name;
    json result;
    std::map<std::string, std::string> owner;  // after the answer
    std::map<std::string, std::string> current;
    std::set<std::string> taking_on;
  };
  const std::vector<Case> cases = {
      {"its own new tab", {{"targetId", "N1"}}, {{"B", "t2"}, {"N1", "t1"}}, {{"t1", "N1"}}, {"N1"}},
      {"another task's tab", {{"targetId", "B"}}, {{"B", "t2"}}, {}, {}},
      {"Kelo's blank tab", {{"targetId", "H"}}, {{"B", "t2"}}, {}, {}},
      {"no tab (the open failed)", json::object(), {{"B", "t2"}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserTabs book;
    book.owner = {{"B", "t2"}};
    book.holder = "H";
    book.opening = {{"t1", "shop.example.com"}};
    note_tool_result(book, "t1", {{"action", "snapshot"}}, c.result);
    EXPECT_EQ(book.opening.size(), 1u) << "only an open's answer ends the wait";
    note_tool_result(book, "t1", open, c.result);
    EXPECT_EQ(book.owner, c.owner);
    EXPECT_EQ(book.current, c.current);
    EXPECT_EQ(book.taking_on, c.taking_on);
    EXPECT_TRUE(book.opening.empty());
    // An answer that comes with no open pending (a second one, late) takes nothing.
    note_tool_result(book, "t1", open, {{"targetId", "N2"}});
    EXPECT_FALSE(book.owner.contains("N2"));
  }

  Runtime rt(2, 1);
  auto judge = BrowserJudge::start(rt.executor(), make_system_clock(rt.executor()));
  ASSERT_TRUE(judge) << judge.error();
  BrowserJudgeHandles handles;
  handles.tabs = std::make_shared<BrowserTabs>();
  handles.tabs->opening = {{"t1", "shop.example.com"}};
  handles.task_of_run = [](const std::string& run) -> std::optional<std::string> {
    if (run == "r1") return std::string("t1");
    return std::nullopt;
  };
  (*judge)->set_handles(handles);
  json after{{"secret", (*judge)->secret()}, {"hook", "after_tool_call"}, {"runId", "r2"}, {"toolName", "browser"},
             {"params", open}, {"result", {{"targetId", "N1"}}}, {"error", ""}};
  EXPECT_EQ(answer_of(post_hook((*judge)->port(), after)), (json{{"block", false}}));
  EXPECT_TRUE(handles.tabs->owner.empty()) << "a run of another task";
  after["runId"] = "r1";
  EXPECT_EQ(answer_of(post_hook((*judge)->port(), after)), (json{{"block", false}}));
  EXPECT_EQ(handles.tabs->owner, (std::map<std::string, std::string>{{"N1", "t1"}}));
  EXPECT_EQ(handles.tabs->current, (std::map<std::string, std::string>{{"t1", "N1"}}));
  (*judge)->stop();
}

}  // namespace
}  // namespace kelo::agent
