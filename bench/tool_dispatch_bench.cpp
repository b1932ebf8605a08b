// One tool call through the dispatcher: the fake gateway sends an invoke
// request on the node connection and times until its result comes back
// (lease, registry, sentinel, a trivial tool, output redaction, the answer).
// The fake sends each call when the one before is answered.
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "agent/tool_dispatch.hpp"
#include "fakes/fake_gateway.hpp"
#include "openclaw/client.hpp"
#include "platform/event_sink.hpp"
#include "safety/lease.hpp"
#include "safety/sentinel.hpp"
#include "skills/registry.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace tool_dispatch_bench {

namespace fs = std::filesystem;
using namespace kelo;
using nlohmann::json;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

fs::path fake_program() { return test::fake_gateway_program(); }

std::uint16_t pick_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One line to the fake's control port, one line back.
json control(std::uint16_t port, const json& cmd) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  std::string line = cmd.dump() + "\n";
  asio::write(s, asio::buffer(line));
  asio::streambuf buf;
  std::size_t n = asio::read_until(s, buf, '\n');
  return json::parse(std::string(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n));
}

struct NoEvents : EventSink {
  void emit(std::string_view, const json&) override {}
};

Task<std::shared_ptr<openclaw::OpenClawClient>> connect_node(std::uint16_t port, std::shared_ptr<Clock> clock) {
  openclaw::ConnectOptions o;
  o.clock = std::move(clock);
  o.port = port;
  o.token = kToken;
  o.role = "node";
  auto r = co_await openclaw::OpenClawClient::connect(std::move(o));
  co_return r ? *r : nullptr;
}

Task<Result<json>> trivial_tool(json args) { co_return json{{"echo", std::move(args)}}; }

void BM_ToolCallThroughDispatcher(benchmark::State& state) {
  auto program = fake_program();
  if (!fs::exists(program)) {
    state.SkipWithError("fake gateway not built");
    return;
  }
  auto port = pick_port();
  auto control_port = pick_port();
  // The gateway takes its token from the environment, never the command line.
  std::string p = std::to_string(port);
  std::string token_var = std::string("OPENCLAW_GATEWAY_TOKEN=") + kToken;
  std::string control_var = "FAKE_GATEWAY_CONTROL_PORT=" + std::to_string(control_port);
  std::string relay_var = "FAKE_GATEWAY_RELAY=0";
  char* envp[] = {token_var.data(), control_var.data(), relay_var.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execle(program.c_str(), program.c_str(), "gateway", "run", "--port", p.c_str(), static_cast<char*>(nullptr),
             envp);
    ::_exit(127);
  }
  Runtime rt(2, 1);
  auto clock = make_system_clock(rt.executor());
  std::shared_ptr<openclaw::OpenClawClient> node;
  for (int i = 0; i < 200 && !node; ++i) {
    node = asio::co_spawn(rt.executor(), connect_node(port, clock), asio::use_future).get();
    if (!node) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string error;
  std::vector<double> micros;
  if (node) {
    models::PolicyConfig policy;
    policy.consent_overrides["bench.echo"] = models::ConsentMode::Observe;
    policy.velocity_overrides["bench.echo"] = 1'000'000'000;
    auto skills = std::make_shared<skills::SkillRegistryCell>();
    skills->registry.register_tool(
        skills::RegisteredTool{"bench.echo", "bench", json::object(), skills::make_handler(trivial_tool), 0});
    auto leases = std::make_shared<safety::LeaseCell>(clock);
    leases->leases.issue_lease("bench-task", {"bench.echo"}, {}, safety::kLeaseTtlSecs);
    DispatchHandles h{node,
                      skills,
                      std::make_shared<safety::SentinelCell>(safety::Sentinel(policy, clock)),
                      leases,
                      std::make_shared<NoEvents>(),
                      std::make_shared<ConsentWaiters>(),
                      std::make_shared<Semaphore>(1, 1),
                      clock};
    spawn_dispatch(rt.executor(), h);
    const json chain{{"cmd", "invoke_chain"},
                     {"count", 50},
                     {"command", "bench.echo"},
                     {"params", {{"text", "hello"}}},
                     {"task_id", "bench-task"}};
    for (auto _ : state) {
      auto r = control(control_port, chain);
      if (!r.value("ok", false)) {
        error = r.dump();
        break;
      }
      double sum = 0;
      for (const auto& m : r["micros"]) {
        double v = m.get<double>();
        if (v < 0) {
          error = "a tool call was not answered";
          break;
        }
        micros.push_back(v);
        sum += v;
      }
      if (!error.empty()) break;
      state.SetIterationTime(sum / 1e6 / 50);
    }
    node->close_invoke_requests();
  } else {
    error = "could not connect to the fake gateway";
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 9 / 10];
    state.counters["calls"] = static_cast<double>(micros.size());
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  node.reset();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}
// Target: median under 200 µs per call.
BENCHMARK(BM_ToolCallThroughDispatcher)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace tool_dispatch_bench
