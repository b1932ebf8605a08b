#pragma once
// One marketplace on a skill hub fake: temporary data, skills and download
// folders, a manual clock and the recorded progress events.
#include "clawhub/client.hpp"
#include "core/http_client.hpp"
#include "fakes/skill_hub.hpp"
#include "fakes/test_runtime.hpp"
#include "skills/marketplace.hpp"
#include "support/recording_sink.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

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

struct MarketplaceFixture : ::testing::Test {
  TempDir tmp;
  SkillHub hub;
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
    c->cloud = std::make_shared<skills::NoCloudMarketplace>();
    c->app = sink;
    c->clock = clock;
    c->blocking = &rt.rt.blocking_pool();
    c->app_home = tmp.path() / "home";
    c->skills_dir = tmp.path() / "user" / ".openclaw" / "skills";
    c->temp_dir = tmp.path() / "tmp";
    std::filesystem::create_directories(c->app_home);
    return c;
  }

  static std::string slurp(const std::filesystem::path& p) { return test::slurp(p); }
  static void put(const std::filesystem::path& p, std::string_view text) { test::put(p, text); }
};

}  // namespace kelo::test
