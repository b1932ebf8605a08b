// Linking a broker end to end: the fake's portal link answers 302 to the
// listener, which the test's browser follows.
#include "broker_rig.hpp"

#include "core/http_client.hpp"
#include "fakes/fake_gateway.hpp"
#include "platform/bridge.hpp"
#include "snaptrade/connect_flow.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace kelo::test {
namespace {

using nlohmann::json;

// A browser that opens the portal and follows its redirect once.
class FollowingBrowser final : public LinkOpener {
 public:
  explicit FollowingBrowser(asio::thread_pool& pool) : http_(pool) {}
  // Overlapping connects open their links from two threads at once; the
  // test reads the lists once the flows are done.
  Status open(const std::string& url) override {
    record(opened, url);
    if (fail) return Error{"nope"};
    // Counts on the client handing back the 302 itself, since the location header is read from
    // this reply and followed by hand below.
    auto portal = http_.send_blocking(http::Request{.url = url});
    if (!portal) return Error{portal.error()};
    auto to = portal->header("location");
    if (!to) return Error{"no redirect"};
    record(redirected, *to);
    auto page = http_.send_blocking(http::Request{.url = *to});
    if (page) record(statuses, page->status);
    return ok();
  }
  bool fail = false;
  std::vector<std::string> opened, redirected;
  std::vector<long> statuses;

 private:
  template <class T>
  void record(std::vector<T>& list, const T& value) {
    std::lock_guard lock(m_);
    list.push_back(value);
  }
  std::mutex m_;
  http::HttpClient http_;
};

// Adds to the broker rig a browser that plays the user, a port range for the callback listener and
// a resume step that notes its calls, so start_snaptrade_connect runs from the register request to
// the events.
struct FlowRig : BrokerRig {
  std::shared_ptr<FollowingBrowser> browser = std::make_shared<FollowingBrowser>(rt.rt.blocking_pool());
  // What the resume step saw; shared with waiters that may outlive a call.
  struct Resumed {
    std::mutex m;
    std::vector<std::string> dependencies;
  };
  std::shared_ptr<Resumed> resumed = std::make_shared<Resumed>();
  // Announced on each resume, so one finished connect adds two task_dependency_resolved events and
  // two connects add four.
  std::vector<std::string> waiting = {"task-a", "task-b"};
  asio::io_context io;
  // Holds a port for the life of the rig when a test wants it busy. Declared after io so that it
  // is destroyed first, as an acceptor must not outlive its io_context.
  std::optional<asio::ip::tcp::acceptor> taken;

  FlowRig() {
    services->opener = browser;
    auto port = free_port();
    services->settings.callback_first_port = port;
    services->settings.callback_last_port = static_cast<std::uint16_t>(port + 9);
  }
  snaptrade::ResumeTasks resume() {
    // The callable captures copies and not the rig. The captures live in the closure and not in
    // the coroutine frame, so whoever calls it must keep the closure until the task has finished.
    return [seen = resumed, ids = waiting](std::string dependency, snaptrade::Announce announce) -> Task<void> {
      {
        std::lock_guard lk(seen->m);
        seen->dependencies.push_back(dependency);
      }
      announce(ids);
      co_return;
    };
  }
  std::vector<std::string> resumed_for() {
    std::lock_guard lk(resumed->m);
    return resumed->dependencies;
  }
  // Returns once the flow has answered. How the link ended is told by events, which may come
  // later, so tests must wait on the sink before they look at them.
  Result<json> connect(std::string slug) {
    return rt.run(snaptrade::start_snaptrade_connect(services, tokens, sink, resume(), std::move(slug)));
  }
  std::size_t registrations() const {
    std::size_t n = 0;
    for (const auto& q : fake.api_requests()) n += q.path() == "/api/v1/snapTrade/registerUser";
    return n;
  }
};

TEST(ConnectFlow, RegistersOnceLinksAndResumesTheWaitingTasks) {
  FlowRig r;
  r.store_credentials(false);
  // The slug here is upper case and the request below is lower case: the match ignores case, and
  // the known auth-old is sent as reconnect.
  r.fake.set_authorizations(json::array({{{"id", "auth-old"}, {"brokerage", {{"slug", "ALPACA"}}}}}));
  auto started = r.connect("alpaca");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (json{{"status", "connecting"}}));
  ASSERT_TRUE(r.sink->wait_for("task_dependency_resolved", 2));
  EXPECT_EQ(r.registrations(), 1u);

  auto users = r.fake.users();
  ASSERT_EQ(users.size(), 1u);
  const auto& [user_id, secret] = *users.begin();
  // Five characters of prefix and sixteen more. Index 17 is the thirteenth after the prefix, where
  // a version 4 UUID written without hyphens has its 4.
  EXPECT_EQ(user_id.size(), 21u);
  EXPECT_TRUE(user_id.starts_with("kelo-"));
  EXPECT_EQ(user_id[17], '4');
  auto creds = r.rt.run(snaptrade::load_snaptrade_credentials(*r.tokens));
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->user_id, user_id);
  EXPECT_EQ(creds->user_secret, secret);

  ASSERT_EQ(r.fake.portal_bodies().size(), 1u);
  ASSERT_EQ(r.browser->redirected.size(), 1u);
  // The listener's address without the query that the portal added. It must equal the
  // customRedirect sent to the service. With no question mark, find gives npos and substr keeps
  // the whole text.
  const std::string redirect = r.browser->redirected[0].substr(0, r.browser->redirected[0].find('?'));
  EXPECT_EQ(r.fake.portal_bodies()[0],
            (json{{"broker", "alpaca"},
                  {"connectionPortalVersion", "v4"},
                  {"connectionType", "trade"},
                  {"customRedirect", redirect},
                  {"immediateRedirect", true},
                  {"reconnect", "auth-old"}}));
  EXPECT_EQ(r.browser->statuses, (std::vector<long>{200}));

  auto events = r.sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (RecordingSink::Event{"snaptrade_broker_connected",
                                             json{{"authorization_id", "auth-new"}, {"success", true}}}));
  EXPECT_EQ(events[1].payload, (json{{"resolved_by", "snaptrade"}, {"task_id", "task-a"}}));
  EXPECT_EQ(events[2].payload, (json{{"resolved_by", "snaptrade"}, {"task_id", "task-b"}}));
  EXPECT_EQ(r.resumed_for(), (std::vector<std::string>{"snaptrade"}));

  // A second connect uses the stored user.
  ASSERT_TRUE(r.connect(""));
  EXPECT_TRUE(r.sink->wait_for("task_dependency_resolved", 4));
  EXPECT_EQ(r.registrations(), 1u);
  // With no broker chosen both fields are left out rather than sent empty.
  EXPECT_EQ(r.fake.portal_bodies()[1].count("broker"), 0u);
  EXPECT_EQ(r.fake.portal_bodies()[1].count("reconnect"), 0u);
}

TEST(ConnectFlow, OverlappingConnectsRegisterOneUser) {
  FlowRig r;
  r.store_credentials(false);
  // Both are started before either is awaited and no user is stored, so each may see that one is
  // missing. The loser has to use the winner's user and still finish its own link.
  auto a = r.rt.start(snaptrade::start_snaptrade_connect(r.services, r.tokens, r.sink, r.resume(), ""));
  auto b = r.rt.start(snaptrade::start_snaptrade_connect(r.services, r.tokens, r.sink, r.resume(), ""));
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(r.registrations(), 1u);
  EXPECT_EQ(r.fake.users().size(), 1u);
  EXPECT_TRUE(r.sink->wait_for("snaptrade_broker_connected", 2));
}

TEST(ConnectFlow, Failures) {
  struct Case {
    std::string name;
    std::function<void(FlowRig&)> setup;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no userSecret",
       [](FlowRig& r) {
         r.fake.script("POST /api/v1/snapTrade/registerUser", Reply::json(200, json{{"userId", "x"}}));
       },
       "registerUser: missing userSecret"},
      {"login refused",
       [](FlowRig& r) { r.fake.script("POST /api/v1/snapTrade/login", Reply::text(500, "down")); },
       "Failed to get SnapTrade portal URL: SnapTrade API error (500 Internal Server Error): down"},
      {"login without link",
       [](FlowRig& r) { r.fake.script("POST /api/v1/snapTrade/login", Reply::json(200, json::object())); },
       "Failed to get SnapTrade portal URL: snapTrade/login: missing redirectURI"},
      {"opener", [](FlowRig& r) { r.browser->fail = true; }, "Failed to open browser: nope"},
      {"busy ports",
       [](FlowRig& r) {
         // Narrows the range to one port, which the next line occupies, so the listener has
         // nowhere to bind.
         r.services->settings.callback_last_port = r.services->settings.callback_first_port;
         r.taken.emplace(r.io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                       r.services->settings.callback_first_port));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowRig r;
    r.store_credentials(false);
    c.setup(r);
    auto res = r.connect("");
    ASSERT_FALSE(res);
    const auto port = std::to_string(r.services->settings.callback_first_port);
    // An empty error in the table stands for the one text that holds a port, known only at run
    // time; both ends of its range are the same port.
    EXPECT_EQ(res.error(), c.error.empty() ? "Failed to start callback server: Could not bind SnapTrade callback "
                                             "server to any port in " + port + "-" + port
                                           : c.error);
    // A flow that fails before it waits reports through its answer alone and sends no connected
    // event.
    EXPECT_EQ(r.sink->count("snaptrade_broker_connected"), 0u);
  }
  FlowRig none;
  auto res = none.connect("");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "SnapTrade credentials not configured. Go to Connections → SnapTrade → Setup.");
}

TEST(ConnectFlow, EmptyIdResumesNothing) {
  FlowRig r;
  r.store_credentials();
  r.fake.set_portal_authorization(std::nullopt);
  // The connect itself succeeds because the link was opened; that no id came back shows only in
  // the event.
  ASSERT_TRUE(r.connect(""));
  ASSERT_TRUE(r.sink->wait_for("snaptrade_broker_connected"));
  EXPECT_EQ(r.sink->payloads("snaptrade_broker_connected")[0],
            (json{{"error", "Connection was not completed. Please try again."}, {"success", false}}));
  EXPECT_TRUE(r.resumed_for().empty());
  EXPECT_EQ(r.sink->count("task_dependency_resolved"), 0u);
}

TEST(ConnectFlow, AHostileIdIsEscapedInItsLogLine) {
  FlowRig r;
  test::LogCapture log("kelo_lib::commands::snaptrade");
  auto [tx, rx] = make_oneshot<std::string>();
  // Sent before the wait starts; the channel keeps the value until it is read. The missing resume
  // step is accepted: the event is sent all the same.
  ASSERT_TRUE(tx.send("a\"\n[SnapTrade] forged"));
  r.rt.run(snaptrade::wait_for_broker_connection(r.services, r.sink, nullptr, std::move(rx)));
  // The event carries the id as it came; only the log line is escaped, so the line break cannot
  // start a second entry.
  EXPECT_EQ(r.sink->payloads("snaptrade_broker_connected")[0],
            (json{{"authorization_id", "a\"\n[SnapTrade] forged"}, {"success", true}}));
  auto lines = log.trimmed_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info [SnapTrade] Broker connected, authorizationId: a\\\"\\n[SnapTrade] forged"),
            lines.end());
}

TEST(ConnectFlow, ChannelClosedAndTimeout) {
  {
    FlowRig r;
    auto [tx, rx] = make_oneshot<std::string>();
    { auto gone = std::move(tx); }
    // The sender was destroyed without sending, which closes the channel and ends the wait with a
    // different text than a timeout.
    r.rt.run(snaptrade::wait_for_broker_connection(r.services, r.sink, r.resume(), std::move(rx)));
    EXPECT_EQ(r.sink->payloads("snaptrade_broker_connected")[0],
              (json{{"error", "Callback server error. Please try again."}, {"success", false}}));
  }
  {
    FlowRig r;
    r.services->connect_wait = std::chrono::milliseconds(100);
    auto [tx, rx] = make_oneshot<std::string>();
    r.rt.run(snaptrade::wait_for_broker_connection(r.services, r.sink, r.resume(), std::move(rx)));
    EXPECT_EQ(r.sink->payloads("snaptrade_broker_connected")[0],
              (json{{"error", "Connection timed out. Please try again."}, {"success", false}}));
    // The sender is still alive here, which proves that the time limit and not a closed channel
    // ended the wait.
    EXPECT_TRUE(tx);
  }
}

}  // namespace
}  // namespace kelo::test
