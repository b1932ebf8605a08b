#pragma once
// One marketplace on a skill hub fake and a cloud service fake: temporary
// data, skills and download folders, a manual clock and the recorded
// progress events. The cloud session starts signed out.
#include "clawhub/client.hpp"
#include "cloud/cloud_state.hpp"
#include "commands/registry.hpp"
#include "core/http_client.hpp"
#include "core/state_registry.hpp"
#include "support/command_answer.hpp"
#include "fakes/cloud_server.hpp"
#include "fakes/skill_hub.hpp"
#include "fakes/test_runtime.hpp"
#include "skills/marketplace.hpp"
#include "support/recording_sink.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kelo::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A loopback port bound but never listening, held for the object's life:
// every connection to it is refused, and nothing else can take it meanwhile.
struct RefusingPort {
  int fd = -1;
  unsigned short port = 0;
  RefusingPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("RefusingPort: cannot bind a loopback port");
    }
    port = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

struct MarketplaceFixture : ::testing::Test {
  TempDir tmp;
  SkillHub hub;
  CloudServer cloud_server;
  TestRuntime rt;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<skills::MarketplaceCell> cell = make_cell();

  std::shared_ptr<skills::MarketplaceCell> make_cell() {
    auto c = std::make_shared<skills::MarketplaceCell>();
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.user_agent = "Kelo/1.0";
    c->hub = std::make_shared<clawhub::HubClient>(std::make_shared<http::HttpClient>(rt.rt.blocking_pool(), o),
                                                  hub.base_url(), clock);
    c->cloud = std::make_shared<cloud::CloudCell>();
    c->cloud->state.settings = cloud::CloudSettings::at(cloud_server.base_url());
    c->cloud->state.client = std::make_shared<http::HttpClient>(rt.rt.blocking_pool(), o);
    c->app = sink;
    c->clock = clock;
    c->blocking = &rt.rt.blocking_pool();
    c->app_home = tmp.path() / "home";
    c->skills_dir = tmp.path() / "user" / ".openclaw" / "skills";
    c->temp_dir = tmp.path() / "tmp";
    std::filesystem::create_directories(c->app_home);
    return c;
  }

  // The skill hub out of reach (no connection is accepted), or back.
  RefusingPort refusing;
  void hub_reachable(bool reachable) {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    cell->hub = std::make_shared<clawhub::HubClient>(std::make_shared<http::HttpClient>(rt.rt.blocking_pool(), o),
                                                     reachable ? hub.base_url() : refusing.base_url(), clock);
  }

  // Signs the session in as an account the cloud fake knows.
  void sign_in(const std::string& token, nlohmann::json account) {
    cloud_server.add_account(token, account);
    rt.run(set_session(cell->cloud, token, std::move(account)));
  }
  static Task<void> set_session(std::shared_ptr<cloud::CloudCell> session, std::string token, nlohmann::json account) {
    auto guard = co_await session->mutex.lock();
    session->state.auth_token = std::move(token);
    session->state.authenticated = true;
    session->state.account_info = std::move(account);
  }

  static std::string slurp(const std::filesystem::path& p) { return test::slurp(p); }
  static void put(const std::filesystem::path& p, std::string_view text) { test::put(p, text); }
};

// The same with the commands registered as the shell registers them.
struct MarketplaceCommands : MarketplaceFixture {
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{rt.rt.executor(), states};
  MarketplaceCommands() {
    states->manage<skills::MarketplaceCell>(cell);
    states->manage<cloud::CloudCell>(cell->cloud);
    commands::register_all(d);
  }
  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return call_command(d, name, std::move(args));
  }

  // The requests of one method and path the cloud fake has seen.
  std::vector<RecordedRequest> cloud_requests(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : cloud_server.requests()) {
      if (r.method == method && r.path() == path) out.push_back(r);
    }
    return out;
  }
};

}  // namespace kelo::test
