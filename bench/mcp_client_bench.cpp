// One tools/call round trip to the reference MCP server over stdio: through
// Kelo's client (a session on the run time) against the same server driven
// by a minimal blocking client of this benchmark's own, written straight to
// its pipes. Counter `ratio` is Kelo's time over the direct time (target:
// at most 1.5). Needs the tests' fixtures and the installed test server.
#ifdef KELO_TEST_SUPPORT
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "fakes/mcp_servers.hpp"
#include "mcp/mcp_client.hpp"
#include "openclaw/process.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

template <class T>
kelo::Task<void> deliver(kelo::Task<T> task, std::promise<T>& done) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    done.set_value();
  } else {
    done.set_value(co_await std::move(task));
  }
}

template <class T>
T run_on(kelo::Runtime& rt, kelo::Task<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  kelo::asio::co_spawn(rt.executor(), deliver(std::move(task), done), kelo::asio::detached);
  return fut.get();
}

// The benchmark's own client: one JSON line out, lines in until the reply.
class DirectClient {
 public:
  DirectClient(const fs::path& node, const fs::path& server, const fs::path& home) {
    auto child = kelo::openclaw::spawn_piped_child(node, {server.string(), "stdio"}, home,
                                                   {"PATH=/usr/bin:/bin", "HOME=" + home.string()});
    if (!child) return;
    child_ = std::move(*child);
    ::close(std::exchange(child_.err_fd, -1));
    (void)roundtrip("initialize", json{{"capabilities", json::object()},
                                       {"clientInfo", {{"name", "bench"}, {"version", "1"}}},
                                       {"protocolVersion", "2025-06-18"}});
    send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  ~DirectClient() {
    if (child_.pid <= 0) return;
    child_.group.close();
    ::waitpid(child_.pid, nullptr, 0);
    ::close(child_.in_fd);
    ::close(child_.out_fd);
  }
  bool ok() const { return child_.pid > 0; }

  json roundtrip(const std::string& method, json params) {
    const std::int64_t id = ++next_;
    send(json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
    for (;;) {
      std::string line = read_line();
      if (line.empty()) return json();
      json m = json::parse(line, nullptr, false);
      if (m.is_object() && m.value("id", json()) == id) return m;
    }
  }

 private:
  void send(const json& m) {
    std::string line = m.dump() + "\n";
    (void)!::write(child_.in_fd, line.data(), line.size());
  }
  std::string read_line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[16384];
      ssize_t n = ::read(child_.out_fd, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  kelo::openclaw::PipedChild child_;
  std::string buf_;
  std::int64_t next_ = 0;
};

// Both servers, started once for the process: the benchmark's rounds of
// growing length each come back here. Kept until the process ends (the run
// time is never stopped at exit, and the servers end when their pipes
// close); the home folder goes at exit.
struct McpServers {
  kelo::Runtime rt{2, 1};
  fs::path home;
  std::optional<kelo::Result<std::shared_ptr<kelo::mcp::McpSession>>> session;
  std::unique_ptr<DirectClient> direct;
  std::string error;
};

McpServers& mcp_servers() {
  static McpServers* s = [] {
    auto* m = new McpServers;
    auto node = kelo::test::installed_node();
    auto server = kelo::test::reference_mcp_server();
    if (!node || !server) {
      m->error = "the MCP test server or Node.js is not installed";
      return m;
    }
    m->home = fs::temp_directory_path() / ("kelo-mcp-bench-" + std::to_string(::getpid()));
    fs::create_directories(m->home);
    static fs::path folder = m->home;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folder, ec);
    });
    kelo::mcp::StdioLaunch launch;
    launch.program = *node;
    launch.args = {server->string(), "stdio"};
    launch.env = {"PATH=/usr/bin:/bin", "HOME=" + m->home.string()};
    launch.cwd = m->home;
    launch.clock = kelo::make_system_clock(m->rt.executor());
    launch.log_name = "bench";
    auto transport = kelo::mcp::start_stdio_transport(m->rt.executor(), launch);
    if (!transport) {
      m->error = transport.error();
      return m;
    }
    m->session = run_on(m->rt, kelo::mcp::McpSession::open(*transport));
    m->direct = std::make_unique<DirectClient>(*node, *server, m->home);
    if (!*m->session || !m->direct->ok()) m->error = "the server did not start";
    return m;
  }();
  return *s;
}

void BM_McpToolCallRoundTrip(benchmark::State& state) {
  auto& servers = mcp_servers();
  if (!servers.error.empty()) {
    state.SkipWithError(servers.error.c_str());
    return;
  }
  auto& rt = servers.rt;
  auto& session = *servers.session;
  auto& direct = *servers.direct;
  const json args{{"message", "benchmark"}};
  using Clock = std::chrono::steady_clock;
  Clock::duration kelo_time{}, direct_time{};
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto through_kelo = run_on(rt, (*session)->call_tool("echo", args));
    auto t1 = Clock::now();
    auto straight = direct.roundtrip("tools/call", json{{"arguments", args}, {"name", "echo"}});
    auto t2 = Clock::now();
    if (!through_kelo || !straight.contains("result")) {
      state.SkipWithError("a call failed");
      break;
    }
    kelo_time += t1 - t0;
    direct_time += t2 - t1;
    ++calls;
  }
  if (calls > 0) {
    auto us = [calls](Clock::duration d) {
      return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(calls);
    };
    state.counters["kelo_us"] = us(kelo_time);
    state.counters["direct_us"] = us(direct_time);
    state.counters["ratio"] = us(kelo_time) / us(direct_time);
  }
}
// Two seconds of round trips on the clock on the wall: the calls mostly wait
// on the pipes, so two seconds of this thread's processor time took most of
// a minute.
BENCHMARK(BM_McpToolCallRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
#endif
