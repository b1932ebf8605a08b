#include "openclaw/process.hpp"

#include "fakes/fake_gateway.hpp"
#include "fakes/test_runtime.hpp"
#include "openclaw/client.hpp"
#include "openclaw/extension.hpp"
#include "support/async.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

namespace kelo::openclaw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(NodeRuntime, VersionTable) {
  struct Case {
    const char* output;
    const char* text;
    std::uint32_t major;
  };
  const Case cases[] = {
      {"v21.7.3", "21.7.3", 21},     {"v22.0.0", "22.0.0", 22}, {"22.0.0", "22.0.0", 22},
      {"22", "22", 22},              {"vv23.1", "23.1", 23},    {"v22.0.0\r\n", "22.0.0", 22},
      {"", "", 0},                   {"+24.1", "+24.1", 24},    {"v99999999999.1", "99999999999.1", 0},
      {"vx22", "x22", 0},            {"v-22", "-22", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_version_text(c.output), c.text) << c.output;
    EXPECT_EQ(node_major_version(node_version_text(c.output)), c.major) << c.output;
  }
}

// Moves a manual clock on while a start waits, so the pauses between probes
// and the readiness bound pass in a moment. With a gate, the clock stands still
// until the gate opens (a child that must have started before time runs out).
class ClockTicker {
 public:
  explicit ClockTicker(std::shared_ptr<ManualClock> c, std::function<bool()> gate = {})
      : clock_(std::move(c)), gate_(std::move(gate)), thread_([this] {
          while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (gate_ && !gate_()) continue;
            clock_->advance(std::chrono::milliseconds(250));
          }
        }) {}
  ~ClockTicker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::function<bool()> gate_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct LaunchFixture : ::testing::Test {
  test::TempDir root;
  test::TestRuntime rt;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  fs::path record = root.path() / "record.jsonl";
  fs::path home = root.path() / "home";

  LaunchOptions options(const test::FakeNodeInstall& node) {
    LaunchOptions o;
    o.clock = clock;
    o.blocking = &rt.rt.blocking_pool();
    o.node_exe = node.node;
    o.home = home;
    // Generous for gateways that must come up (slow under sanitizers); the
    // never-listening case sets the real bound.
    o.ready_timeout = std::chrono::seconds(600);
#if defined(__SANITIZE_ADDRESS__)
    o.memory_limit_bytes = 0;  // the sanitizer's shadow memory needs more than any bound
#endif
    return o;
  }
  GatewayConfig config(std::uint16_t port, bool orchestrator = false) {
    auto c = GatewayConfig::make_default();
    c.port = port;
    if (orchestrator) {
      c.name = "orchestrator";
      c.browser_disabled = true;
      c.state_dir = home / ".openclaw-orchestrator";
    }
    return c;
  }
  std::vector<json> records() {
    std::vector<json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  Result<std::unique_ptr<GatewayProcess>> start(const test::FakeNodeInstall& node, GatewayConfig cfg,
                                                 std::chrono::seconds bound = std::chrono::seconds(600),
                                                 std::function<bool()> gate = {}, bool bounded = false) {
    ClockTicker ticker(clock, std::move(gate));
    auto o = options(node);
    if (bounded) o.memory_limit_bytes = LaunchOptions{}.memory_limit_bytes;
    o.ready_timeout = bound;
    return rt.run(start_gateway(node.package_dir, std::move(cfg), o));
  }
};

bool process_gone(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    auto close = s.rfind(')');
    if (close != std::string::npos && s.size() > close + 2 && s[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool process_gone_now(pid_t pid) { return ::kill(pid, 0) != 0; }

// No argument of the recorded command line carries the token: another local
// account can read it in /proc/<pid>/cmdline.
void expect_token_not_in_argv(const json& rec, const std::string& token) {
  for (const auto& a : rec["argv"]) {
    EXPECT_EQ(a.get<std::string>().find(token), std::string::npos) << a;
  }
}

// Both roles connect with the token the launcher handed over; the fake takes it
// from openclaw.json or the environment, as the real gateway does.
Task<std::string> connect_both(std::uint16_t port, std::string token) {
  for (std::string role : {"operator", "node"}) {
    ConnectOptions o;
    o.clock = std::make_shared<ManualClock>();
    o.port = port;
    o.token = token;
    o.role = role;
    auto c = co_await OpenClawClient::connect(o);
    if (!c) co_return role + ": " + c.error();
  }
  co_return "ok";
}

TEST_F(LaunchFixture, RuntimeChecksFailBeforeAnyFileIsWritten) {
  test::FakeNodeInstall old(root.path() / "old", "v21.7.3\n", {});
  auto r = start(old, config(test::free_gateway_port()));
  EXPECT_EQ(r.error(), "Node.js >= 22 required, found v21.7.3. Please upgrade.");
  LaunchOptions missing = options(old);
  missing.node_exe = root.path() / "no-node";
  auto m = rt.run(start_gateway(old.package_dir, config(1), missing));
  EXPECT_EQ(m.error(), "Node.js not found. OpenClaw requires Node.js >= 22.");
  EXPECT_FALSE(fs::exists(home / ".openclaw"));
}

TEST_F(LaunchFixture, ChildGetsArgvEnvironmentAndFolderAndIsReady) {
  // The memory bound is checked where a fake gateway can run under it.
  const fs::path bounded = test::bounded_fake_gateway_program();
  test::FakeNodeInstall node(root.path(), "v22.3.0", {{"FAKE_GATEWAY_RECORD", record.string()}}, bounded);
  auto port = test::free_gateway_port();
  auto cfg = config(port);
  cfg.allow_unconfigured = false;
  std::string token = cfg.token;
  // A display in Kelo's environment (its window) stays out of the gateway's.
  const char* display = std::getenv("DISPLAY");
  std::string saved_display = display ? display : "";
  ::setenv("DISPLAY", ":77", 1);
  auto p = start(node, cfg, std::chrono::seconds(600), {}, !bounded.empty());
  if (display) {
    ::setenv("DISPLAY", saved_display.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  ASSERT_TRUE(p) << p.error();
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  std::vector<std::string> argv = recs[0]["argv"];
  // The fake sees what follows the entry path (its node script drops that).
  EXPECT_EQ(argv, (std::vector<std::string>{"gateway", "run", "--port", std::to_string(port), "--bind", "loopback",
                                            "--auth", "token"}));
  expect_token_not_in_argv(recs[0], token);
  EXPECT_EQ(recs[0]["env"]["OPENCLAW_GATEWAY_TOKEN"], token);
  EXPECT_EQ(recs[0]["env"]["DISPLAY"], "");
  EXPECT_EQ(rt.run(connect_both(port, token)), "ok");
  EXPECT_EQ(recs[0]["env"]["OPENCLAW_STATE_DIR"], (home / ".openclaw").string());
  EXPECT_EQ(fs::path(recs[0]["cwd"].get<std::string>()), fs::canonical(node.package_dir));
  EXPECT_EQ(recs[0]["pgid"], recs[0]["pid"]);  // its own process group
  if (!bounded.empty()) {
    EXPECT_EQ(recs[0]["rlimit_data"], 2147483648.0);
  } else {
    std::cout << "# the memory bound is not checked: KELO_PLAIN_FAKE_GATEWAY names no fake gateway\n";
  }
  EXPECT_TRUE(fs::exists(home / ".openclaw" / "openclaw.json"));
  EXPECT_EQ((*p)->token, token);
  EXPECT_EQ((*p)->port, port);
}

unsigned permission_bits(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// What the gateway writes besides its state lies in Kelo's data folder,
// owner-only, on every start and restart: Node's compiled code, its
// temporary files (TMPDIR, emptied at each start) and its log file; and
// its /tmp, where the pinned gateway writes whatever TMPDIR says, is its own
// temporary folder. It runs as one process restarted in place.
TEST_F(LaunchFixture, TheGatewaysCachesTemporaryFilesAndLogLieInKelosDataFolder) {
  const std::string note = root.path().filename().string() + "-written-to-tmp";
  test::FakeNodeInstall node(root.path(), "v22.3.0",
                             {{"FAKE_GATEWAY_RECORD", record.string()}, {"FAKE_GATEWAY_TMP_FILE", note}});
  const fs::path top = home / ".kelo" / "gateway";
  const GatewayFolders folders = gateway_folders(options(node), "executor");
  EXPECT_EQ(folders.compile_cache, top / "compile-cache");
  EXPECT_EQ(folders.tmp, top / "executor" / "tmp");
  EXPECT_EQ(folders.logs, top / "executor" / "logs");
  EXPECT_EQ(gateway_folders(options(node), "orchestrator").compile_cache, folders.compile_cache);
  fs::create_directories(folders.tmp);
  std::ofstream(folders.tmp / "left-by-the-last-run") << "x";

  auto p = start(node, config(test::free_gateway_port()));
  ASSERT_TRUE(p) << p.error();
  {
    ClockTicker ticker(clock);
    auto restarted = rt.run(restart_gateway(**p));
    ASSERT_TRUE(restarted) << restarted.error();
  }
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& rec : recs) {
    EXPECT_EQ(rec["env"]["TMPDIR"], folders.tmp.string());
    EXPECT_EQ(rec["env"]["NODE_COMPILE_CACHE"], folders.compile_cache.string());
    EXPECT_EQ(rec["env"]["OPENCLAW_NO_RESPAWN"], "1");
  }
  for (const auto& dir : {top, folders.compile_cache, top / "executor", folders.tmp, folders.logs}) {
    EXPECT_EQ(permission_bits(dir), 0700u) << dir;
  }
  EXPECT_FALSE(fs::exists(folders.tmp / "left-by-the-last-run"));
  const fs::path log_file = json::parse(test::read_file(home / ".openclaw" / "openclaw.json"))["logging"]["file"];
  EXPECT_EQ(log_file.parent_path(), folders.logs);
  EXPECT_TRUE(std::regex_match(log_file.filename().string(), std::regex(R"(openclaw-\d{4}-\d{2}-\d{2}\.log)")))
      << log_file;

  const fs::path machine_note = fs::path("/tmp") / note;
  if (test::user_namespaces_allowed()) {
    EXPECT_TRUE(fs::exists(folders.tmp / note));
    EXPECT_FALSE(fs::exists(machine_note));
  } else {
    std::cout << "# the gateway's own /tmp is not checked: this system gives no user namespaces\n";
  }
  std::error_code ec;
  fs::remove(machine_note, ec);
}

// Node keeps a gateway's compiled code when the gateway ends on its own: one
// start ended so warms the cache for this runtime and this package, and a
// change of either makes it cold again.
TEST_F(LaunchFixture, OneCleanlyEndedStartWarmsTheCacheForThisRuntimeAndPackage) {
  test::FakeNodeInstall node(root.path() / "a", "v22.3.0", {{"FAKE_GATEWAY_RECORD", record.string()}});
  auto set_version = [&](const char* v) {
    std::ofstream(node.package_dir / "package.json") << json{{"name", "openclaw"}, {"version", v}}.dump();
  };
  set_version("2026.3.13");
  auto o = options(node);
  EXPECT_FALSE(rt.run(compile_cache_warm(node.package_dir, o)));
  {
    ClockTicker ticker(clock);
    auto warmed = rt.run(warm_compile_cache(node.package_dir, config(test::free_gateway_port()), o));
    ASSERT_TRUE(warmed) << warmed.error();
  }
  EXPECT_TRUE(rt.run(compile_cache_warm(node.package_dir, o)));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(process_gone(recs[0]["pid"].get<int>()));

  test::FakeNodeInstall newer(root.path() / "b", "v22.4.0", {});
  auto other_runtime = o;
  other_runtime.node_exe = newer.node;
  EXPECT_FALSE(rt.run(compile_cache_warm(node.package_dir, other_runtime)));
  set_version("2026.4.1");
  EXPECT_FALSE(rt.run(compile_cache_warm(node.package_dir, o)));
}

// A listening socket Kelo holds without close-on-exec when it forks (the
// relay port's check of one gateway while the other starts) stays out of the
// gateway: held there, it kept the first gateway from its own relay port.
TEST_F(LaunchFixture, TheGatewayInheritsNoSocketOfKelos) {
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  struct stat st{};
  ASSERT_EQ(::fstat(held, &st), 0);
  const std::string socket_name = "socket:[" + std::to_string(st.st_ino) + "]";
  test::FakeNodeInstall node(root.path(), "v22.3.0", {{"FAKE_GATEWAY_RECORD", record.string()}});
  auto p = start(node, config(test::free_gateway_port()));
  ASSERT_TRUE(p) << p.error();
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const fs::path fds = "/proc/" + std::to_string(recs[0]["pid"].get<int>()) + "/fd";
  std::size_t seen = 0;
  for (const auto& fd : fs::directory_iterator(fds)) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), socket_name) << fd.path();
    ++seen;
  }
  EXPECT_GT(seen, 0u);
  ::close(held);
}

TEST_F(LaunchFixture, TakenRelayPortFailsExecutorAfterItsFilesButNotOrchestrator) {
  test::FakeNodeInstall node(root.path(), "22", {{"FAKE_GATEWAY_RELAY", "0"}});
  fs::create_directories(node.package_dir / "assets" / "chrome-extension");
  auto port = test::free_gateway_port();
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor busy(
      io, {boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port + 3)});
  auto r = start(node, config(port));
  EXPECT_EQ(r.error(), "Browser relay port " + std::to_string(port + 3) +
                           " is already in use by another application. Free the port and restart Kelo to enable "
                           "browser control.");
  EXPECT_TRUE(fs::exists(home / ".openclaw" / "openclaw.json"));
  EXPECT_TRUE(fs::exists(extension_target_dir(home) / "config.json"));
  auto o = start(node, config(port, true));
  EXPECT_TRUE(o) << o.error();
}

TEST_F(LaunchFixture, MissingEntryFails) {
  test::FakeNodeInstall node(root.path(), "v22.0.0", {});
  fs::remove(node.package_dir / "openclaw.mjs");
  auto r = start(node, config(test::free_gateway_port(), true));
  EXPECT_EQ(r.error(), "OpenClaw entry point not found: " + (node.package_dir / "openclaw.mjs").string());
}

TEST_F(LaunchFixture, NeverListeningGatewayFailsAfterTheBoundAndIsEnded) {
  test::FakeNodeInstall node(root.path(), "v22.0.0",
                             {{"FAKE_GATEWAY_NEVER_LISTEN", "1"}, {"FAKE_GATEWAY_RECORD", record.string()}});
  auto start_time = clock->steady_now();
  // The bound runs only once the child has really started (recorded itself):
  // on a loaded machine Node.js can take longer than the shortened bound.
  auto r = start(node, config(test::free_gateway_port(), true), std::chrono::seconds(30),
                 [this] {
                   std::ifstream in(record);
                   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                   return !text.empty() && text.back() == '\n';
                 });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("OpenClaw gateway not ready after 30s: ", 0), 0u) << r.error();
  EXPECT_GE(clock->steady_now() - start_time, std::chrono::seconds(30));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(process_gone(recs[0]["pid"].get<pid_t>()));
}

// A child that exits ends the wait at once: the clock never moves here, so
// only the exit itself can end the start. Its last lines, from both of its
// streams, are in the error.
TEST_F(LaunchFixture, AGatewayThatExitsEndsTheWaitAtOnceWithItsLastLines) {
  test::FakeNodeInstall node(root.path(), "v22.0.0", {{"FAKE_GATEWAY_EXIT", "3"}});
  auto o = options(node);
  o.ready_timeout = LaunchOptions{}.ready_timeout;
  const auto before = clock->steady_now();
  auto port = test::free_gateway_port();
  auto r = rt.run(start_gateway(node.package_dir, config(port, true), o));
  ASSERT_FALSE(r);
  EXPECT_EQ(clock->steady_now(), before);
  const std::string& e = r.error();
  EXPECT_TRUE(e.starts_with("OpenClaw gateway not ready after 1s: the gateway process exited with status 3 before it "
                            "was ready. Its last output:\n"))
      << e;
  for (const std::string& line : {"fake gateway starting on port " + std::to_string(port), std::string("fake gateway stderr line"),
                                  std::string("fake gateway: exiting with status 3")}) {
    EXPECT_NE(e.find("\n" + line), std::string::npos) << line << " in " << e;
  }
}

// A gateway that is alive and still starting is waited for: this one listens
// only after 40 s, longer than the old 30 s bound, and is ready within the
// default bound.
TEST_F(LaunchFixture, ASlowGatewayThatStaysAliveIsWaitedFor) {
  const fs::path gate = root.path() / "listen-now";
  test::FakeNodeInstall node(root.path(), "v22.0.0",
                             {{"FAKE_GATEWAY_LISTEN_AFTER", gate.string()}, {"FAKE_GATEWAY_RECORD", record.string()}});
  auto o = options(node);
  o.ready_timeout = LaunchOptions{}.ready_timeout;
  auto port = test::free_gateway_port();
  const auto begun = clock->steady_now();
  auto started = rt.start(start_gateway(node.package_dir, config(port, true), o));
  // The child runs (it recorded itself) before its 40 s start.
  for (int i = 0; i < 24000 && records().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(records().size(), 1u);
  for (int i = 0; i < 160; ++i) {
    clock->advance(std::chrono::milliseconds(250));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the start ended before the gateway listened";
  std::ofstream(gate) << "";
  ASSERT_TRUE(test::eventually([&] { return test::port_listens(port); }, std::chrono::seconds(120)));
  // The next probe, at most one pause later, finds it. The clock moves only
  // to end pauses, never near the bound.
  for (int i = 0; i < 400 && started.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
    clock->advance(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(started.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto p = started.get();
  ASSERT_TRUE(p) << p.error();
  EXPECT_GE(clock->steady_now() - begun, std::chrono::seconds(40));
  EXPECT_LT(clock->steady_now() - begun, LaunchOptions{}.ready_timeout);
}

// Stands on a port until told to go: accepts each connection and closes it at
// once, so that a readiness probe made there fails, and counts them.
class RefusingListener {
 public:
  explicit RefusingListener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    if (listening_) thread_ = std::thread([this] { accept_all(); });
  }
  ~RefusingListener() { go(); }
  bool listening() const { return listening_; }
  int accepted() const { return accepted_; }
  void go() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    if (thread_.joinable()) thread_.join();
    ::close(std::exchange(fd_, -1));
  }

 private:
  void accept_all() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ::close(c);
      ++accepted_;
    }
  }
  int fd_;
  bool listening_ = false;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A gateway that starts listening after a probe found it not ready is seen
// on the line it writes then, not at the end of the pause: the clock here
// never moves, so no pause ever ends.
TEST_F(LaunchFixture, AGatewayIsProbedAgainWhenItWritesALine) {
  const fs::path gate = root.path() / "listen-now";
  test::FakeNodeInstall node(root.path(), "v22.0.0",
                             {{"FAKE_GATEWAY_LISTEN_AFTER", gate.string()}, {"FAKE_GATEWAY_RECORD", record.string()}});
  auto port = test::free_gateway_port();
  RefusingListener before(port);
  ASSERT_TRUE(before.listening());
  const auto begun = clock->steady_now();
  auto started = rt.start(start_gateway(node.package_dir, config(port, true), options(node)));
  // The first probe has failed, and the child waits for its gate.
  ASSERT_TRUE(test::eventually([&] { return before.accepted() > 0 && !records().empty(); }, std::chrono::seconds(120)));
  before.go();
  ASSERT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::ofstream(gate) << "";
  ASSERT_EQ(started.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the start waited out its pause";
  auto p = started.get();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(clock->steady_now(), begun);
}

TEST_F(LaunchFixture, RestartGivesNewTokenOnSamePortAndEndsTheOldGroup) {
  test::FakeNodeInstall node(root.path(), "v22.0.0",
                             {{"FAKE_GATEWAY_GRANDCHILD", "1"}, {"FAKE_GATEWAY_RECORD", record.string()}});
  auto port = test::free_gateway_port();
  auto p = start(node, config(port, true));
  ASSERT_TRUE(p) << p.error();
  std::string old_token = (*p)->token;
  Status st;
  {
    ClockTicker ticker(clock);
    st = rt.run(restart_gateway(**p));
  }
  ASSERT_TRUE(st) << st.error();
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE((*p)->token, old_token);
  EXPECT_EQ((*p)->port, port);
  EXPECT_EQ(recs[1]["argv"][3], std::to_string(port));
  EXPECT_EQ(recs[1]["env"]["OPENCLAW_GATEWAY_TOKEN"], (*p)->token);
  expect_token_not_in_argv(recs[1], (*p)->token);
  EXPECT_EQ(rt.run(connect_both(port, (*p)->token)), "ok");
  EXPECT_TRUE(process_gone(recs[0]["pid"].get<pid_t>()));
  EXPECT_TRUE(process_gone(recs[0]["grandchild"].get<pid_t>()));
  pid_t new_child = recs[1]["pid"];
  pid_t new_grandchild = recs[1]["grandchild"];
  EXPECT_FALSE(process_gone_now(new_child));
  p->reset();  // releasing the record ends the new group too
  EXPECT_TRUE(process_gone(new_child));
  EXPECT_TRUE(process_gone(new_grandchild));
}

// The group's keeper is a small program of its own, not a copy of Kelo: a
// forked copy would hold every page Kelo changes afterwards. It holds no
// descriptor of Kelo's but its pipe, and ends with the record.
TEST_F(LaunchFixture, TheGroupKeeperIsASmallProgramHoldingOnlyItsPipe) {
  test::FakeNodeInstall node(root.path(), "v22.0.0", {{"FAKE_GATEWAY_RECORD", record.string()}});
  auto p = start(node, config(test::free_gateway_port(), true));
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE((*p)->job);
  const pid_t keeper = (*p)->job->keeper;
  ASSERT_GT(keeper, 0);
  const fs::path proc = "/proc/" + std::to_string(keeper);
  EXPECT_NE(fs::read_symlink(proc / "exe"), fs::read_symlink("/proc/self/exe"));
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "1"), "/dev/null");
  EXPECT_TRUE(fs::read_symlink(proc / "fd" / "0").string().starts_with("pipe:"));
  p->reset();
  EXPECT_TRUE(process_gone(keeper));
}

// A relay port whose last connection waits in time-wait (the gateway before a
// restart on the same port) is free; one somebody listens on is not (above).
TEST_F(LaunchFixture, RelayPortWithAConnectionInTimeWaitIsFree) {
  test::FakeNodeInstall node(root.path(), "22", {{"FAKE_GATEWAY_RELAY", "0"}});
  fs::create_directories(node.package_dir / "assets" / "chrome-extension");
  auto port = test::free_gateway_port();
  {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::acceptor relay(io, {ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port + 3)});
    ip::tcp::socket client(io);
    client.connect(relay.local_endpoint());
    ip::tcp::socket served = relay.accept();
    served.close();  // the listening side ends first: its end waits in time-wait
    char c;
    boost::system::error_code ec;
    client.read_some(boost::asio::buffer(&c, 1), ec);
    client.close();
  }
  auto r = start(node, config(port));
  EXPECT_TRUE(r) << r.error();
}

// Runs only when started by the test below: starts a gateway whose own child
// outlives it, says so, and waits to be killed.
TEST_F(LaunchFixture, KilledLauncherChild) {
  const char* rec = std::getenv("KELO_KILLED_LAUNCHER_RECORD");
  if (!rec) GTEST_SKIP() << "helper of the killed-launcher test";
  test::FakeNodeInstall node(root.path(), "v22.0.0",
                             {{"FAKE_GATEWAY_GRANDCHILD", "1"}, {"FAKE_GATEWAY_RECORD", rec}});
  auto p = start(node, config(test::free_gateway_port(), true));
  if (!p) std::_Exit(2);
  std::ofstream(std::string(rec) + ".ready") << "ready";
  for (;;) ::pause();
}

// However Kelo ends, the gateway's own children end with it: killed, it runs
// no code of its own, and only the direct child gets a parent-death signal.
TEST_F(LaunchFixture, KilledLauncherTakesTheWholeGroupWithIt) {
  test::Env env = test::current_env();
  env["KELO_KILLED_LAUNCHER_RECORD"] = record.string();
  env["TMPDIR"] = root.path().string();  // the killed child's own folders go with ours
  test::Subprocess child({"/proc/self/exe", "--gtest_filter=LaunchFixture.KilledLauncherChild"}, env);
  const fs::path ready = record.string() + ".ready";
  for (int i = 0; i < 24000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(ready));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  pid_t gateway = recs[0]["pid"];
  pid_t grandchild = recs[0]["grandchild"];
  EXPECT_FALSE(process_gone_now(grandchild));
  child.signal(SIGKILL);
  child.wait();
  EXPECT_TRUE(process_gone(gateway));
  EXPECT_TRUE(process_gone(grandchild));
}

}  // namespace
}  // namespace kelo::openclaw
