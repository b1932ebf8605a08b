// Gateway client speed: a request round trip to the fake gateway on loopback,
// and the fan-out of one event to four subscribers.
#include "core/channels.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_gateway.hpp"
#include "openclaw/client.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace gateway_bench {

namespace fs = std::filesystem;
using namespace kelo;
using namespace kelo::openclaw;

fs::path fake_program() { return test::fake_gateway_program(); }

std::uint16_t pick_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

Task<void> round_trips(std::shared_ptr<OpenClawClient> c, benchmark::State* state, std::string* error) {
  nlohmann::json params = {{"payload", 1}};
  while (state->KeepRunning()) {
    auto r = co_await c->request("test.echo", params, 15);
    if (!r) {
      *error = r.error();
      co_return;
    }
  }
}

// An empty pointer when the gateway is not up yet.
Task<std::shared_ptr<OpenClawClient>> connect_to(std::uint16_t port, std::shared_ptr<Clock> clock) {
  ConnectOptions o;
  o.clock = std::move(clock);
  o.port = port;
  o.token = "0123456789abcdef0123456789abcdef";
  o.role = "operator";
  auto r = co_await OpenClawClient::connect(std::move(o));
  co_return r ? *r : nullptr;
}

void BM_RequestRoundTrip(benchmark::State& state) {
  auto program = fake_program();
  if (!fs::exists(program)) {
    state.SkipWithError("fake gateway not built");
    return;
  }
  auto port = pick_port();
  // The gateway takes its token from the environment, never the command line.
  std::string p = std::to_string(port);
  char token_var[] = "OPENCLAW_GATEWAY_TOKEN=0123456789abcdef0123456789abcdef";
  char* envp[] = {token_var, nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execle(program.c_str(), program.c_str(), "gateway", "run", "--port", p.c_str(), static_cast<char*>(nullptr),
             envp);
    ::_exit(127);
  }
  Runtime rt(2, 1);
  auto clock = make_system_clock(rt.executor());
  std::shared_ptr<OpenClawClient> client;
  for (int i = 0; i < 200 && !client; ++i) {
    client = asio::co_spawn(rt.executor(), connect_to(port, clock), asio::use_future).get();
    if (!client) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string error;
  if (client) {
    asio::co_spawn(rt.executor(), round_trips(client, &state, &error), asio::use_future).get();
  } else {
    error = "could not connect to the fake gateway";
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  client.reset();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

void BM_EventFanOutToFour(benchmark::State& state) {
  Broadcast<EventFrame> events(OpenClawClient::kEventCapacity);
  std::vector<BroadcastReceiver<EventFrame>> subs;
  for (int i = 0; i < 4; ++i) subs.push_back(events.subscribe());
  EventFrame frame;
  frame.event = "agent";
  frame.payload = {{"runId", "r-1"}, {"stream", "assistant"}, {"data", {{"delta", "some text"}}}};
  for (auto _ : state) {
    events.send(frame);
    for (auto& s : subs) benchmark::DoNotOptimize(s.poll());
  }
}
BENCHMARK(BM_EventFanOutToFour);

}  // namespace gateway_bench
