// The listener that Kelo's gateway plugin asks before each browser call,
// over real loopback HTTP: whatever cannot be judged is refused with its
// reason, never let through.
#include "agent/browser_judge.hpp"

#include "core/clock.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>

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
