#include "fakes/fake_gateway.hpp"
#include "support/async.hpp"
#include "support/build_paths.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <stdexcept>
#include <mutex>
#include <thread>

namespace kelo::test {

// Ports are drawn at random below the kernel's ephemeral range: ports that
// bind(0) hands out are soon handed out again to the next test process, and
// the tests run side by side.
namespace fake_gateway_support {
std::uint16_t random_port_in(std::uint16_t low, std::uint16_t high) {
  static std::mutex m;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lk(m);
  return static_cast<std::uint16_t>(low + rng() % (high - low));
}
}  // namespace fake_gateway_support

// A port handed out stays bound in this process, not listening, until the
// service meant for it binds it: the tests run side by side, and a port that
// is only checked and let go can be drawn by another test process in the
// seconds before its service starts. The first bind is exclusive, so no other
// test process can take it; SO_REUSEADDR set afterwards lets the service the
// port is meant for (which binds with SO_REUSEADDR, as Asio, libuv and the
// fake gateway do) bind and listen on it beside the reservation.
namespace fake_gateway_support {
bool reserve(std::uint16_t port) {
  static std::mutex m;
  static std::deque<int> held;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard lk(m);
  held.push_back(fd);
  // Long-running test processes draw many ports; the oldest are long in use.
  if (held.size() > 256) {
    ::close(held.front());
    held.pop_front();
  }
  return true;
}
}  // namespace fake_gateway_support

// Below the program's own fixed ports (the callback listeners' 17343-17379,
// the gateways' 18789-18793, the local cloud stand-in's 18800), which tests
// of those listeners take.
std::uint16_t free_port() {
  for (int i = 0; i < 200; ++i) {
    auto p = fake_gateway_support::random_port_in(12000, 17000);
    if (fake_gateway_support::reserve(p)) return p;
  }
  throw std::runtime_error("no free port");
}

// The gateway's own port and the three after it (the real gateway listens
// on port + 2 and its browser relay on port + 3) are all reserved: one
// test's relay port must not become another's gateway port.
std::uint16_t free_gateway_port() {
  using fake_gateway_support::reserve;
  for (int i = 0; i < 200; ++i) {
    auto p = fake_gateway_support::random_port_in(20000, 32000);
    auto at = [p](int k) { return static_cast<std::uint16_t>(p + k); };
    if (reserve(at(0)) && reserve(at(1)) && reserve(at(2)) && reserve(at(3)) && reserve(at(4))) return p;
  }
  throw std::runtime_error("no free port pair");
}

bool port_listens(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

std::filesystem::path fake_gateway_program() { return fake_gateway_binary(); }

std::filesystem::path bounded_fake_gateway_program() {
#if defined(__SANITIZE_ADDRESS__)
  const char* plain = std::getenv("KELO_PLAIN_FAKE_GATEWAY");
  if (!plain || !*plain || ::access(plain, X_OK) != 0) return {};
  return plain;
#else
  return fake_gateway_program();
#endif
}

nlohmann::json FakeGatewayControl::send(const nlohmann::json& command) const {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
  std::string line = command.dump() + "\n";
  asio::write(s, asio::buffer(line));
  asio::streambuf buf;
  std::size_t n = asio::read_until(s, buf, '\n');
  std::string text(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
  return nlohmann::json::parse(text);
}

void let_gateway_go(FakeGateway& gateway, openclaw::OpenClawClient& client) {
  client.close_events();
  gateway.stop();
  (void)eventually([&] { return !client.is_connected(); });
}

bool FakeGatewayControl::wait_ready(std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    try {
      send({{"cmd", "state"}});
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return false;
}

FakeGateway::FakeGateway(std::string token, Env extra, std::uint16_t port)
    : token_(std::move(token)), port_(port ? port : free_gateway_port()), control_(free_port()) {
  Env env = current_env();
  env["FAKE_GATEWAY_CONTROL_PORT"] = std::to_string(control_.port());
  // No state folder: the token comes from the environment alone.
  env.erase("OPENCLAW_STATE_DIR");
  env["OPENCLAW_GATEWAY_TOKEN"] = token_;
  for (auto& [k, v] : extra) env[k] = v;
  process_ = std::make_unique<Subprocess>(
      std::vector<std::string>{fake_gateway_program().string(), "gateway", "run", "--port", std::to_string(port_),
                               "--bind", "loopback", "--auth", "token"},
      env);
  if (!control_.wait_ready()) throw std::runtime_error("fake gateway did not start");
}

FakeNodeInstall::FakeNodeInstall(const std::filesystem::path& root, const std::string& version, const Env& extra,
                                 const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "node" / "bin");
  package_dir = root / "sidecar" / "node_modules" / "openclaw";
  fs::create_directories(package_dir);
  std::ofstream(package_dir / "openclaw.mjs") << "// entry\n";
  node = root / "node" / "bin" / "node";
  std::ofstream out(node);
  out << "#!/bin/sh\n";
  out << "if [ \"$1\" = \"--version\" ]; then printf '%s' '" << version << "'; exit 0; fi\n";
  for (const auto& [k, v] : extra) out << "export " << k << "='" << v << "'\n";
  out << "shift\n";  // the entry path: the fake is the program itself
  out << "exec '" << (program.empty() ? fake_gateway_program() : program).string() << "' \"$@\"\n";
  out.close();
  ::chmod(node.c_str(), 0755);
}

}  // namespace kelo::test
