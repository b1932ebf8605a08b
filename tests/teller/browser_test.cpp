// The launcher page in a real browser: WebKitWebDriver drives MiniBrowser on a
// private X server through the stub Connect widget to the success page.
#include "command_rig.hpp"
#include "core/http_client.hpp"
#include "fakes/fake_gateway.hpp"
#include "support/subprocess.hpp"
#include "support/xvfb.hpp"

namespace kelo::test {
namespace {

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

struct WebDriver {
  WebDriver(asio::thread_pool& pool, std::uint16_t port) : http(pool), base("http://127.0.0.1:" + std::to_string(port)) {}
  Result<json> call(const std::string& method, const std::string& path, json body = nullptr) {
    http::Request r;
    r.method = method;
    r.url = base + path;
    if (!body.is_null()) r.json_body(body);
    r.timeout = std::chrono::seconds(60);
    auto res = http.send_blocking(r);
    if (!res) return Error{res.error()};
    auto j = res->json();
    if (!j) return Error{j.error()};
    if (!res->success()) return Error{j->dump()};
    return (*j)["value"];
  }
  http::HttpClient http;
  std::string base;
};

TEST(TellerBrowser, TheLauncherPageLinksABankThroughTheWidgetWithTheTokenOnlyInTheBody) {
  if (!std::filesystem::exists(kMiniBrowser) || !std::filesystem::exists(kDriver)) {
    GTEST_SKIP() << "WebKitWebDriver or MiniBrowser not installed";
  }
  Xvfb x;
  CommandRig rig;
  rig.env->settings.first_port = free_port();
  rig.env->settings.port_count = 1;
  rig.store_client_identity();
  rig.bank.add_login("tok_browser_9f3", {account("acc_b", "7777", "Browser Bank")});
  rig.bank.connect_success("tok_browser_9f3", "enr_browser");
  ASSERT_EQ(rig.call("teller_start_connect"), answered({{"status", "connecting"}}));
  const std::string start = rig.opener->urls().at(0);

  auto env = current_env();
  env["DISPLAY"] = x.name();
  env.erase("WAYLAND_DISPLAY");
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  auto port = free_port();
  Subprocess driver({kDriver, "--port=" + std::to_string(port)}, env);
  WebDriver wd(rig.rt.blocking_pool(), port);
  json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", kMiniBrowser}, {"args", {"--automation"}}}}}}}}};
  Result<json> session = Error{"not started"};
  ASSERT_TRUE(eventually([&] { return (session = wd.call("POST", "/session", caps)).has_value(); }, std::chrono::seconds(30)))
      << session.error();
  const std::string id = (*session)["sessionId"];
  ASSERT_TRUE(wd.call("POST", "/session/" + id + "/url", {{"url", start}}));
  std::string title;
  bool connected = eventually(
      [&] {
        auto t = wd.call("GET", "/session/" + id + "/title");
        if (t && t->is_string()) title = *t;
        return title == "Kelo - Bank Connected";
      },
      std::chrono::seconds(30));
  auto where = wd.call("GET", "/session/" + id + "/url");
  (void)wd.call("DELETE", "/session/" + id);
  ASSERT_TRUE(connected) << "last title: " << title;
  ASSERT_TRUE(where);
  const std::string landed = *where;
  EXPECT_EQ(landed, "http://localhost:" + std::to_string(rig.env->settings.first_port) + "/teller/callback");
  EXPECT_EQ(landed.find("tok_browser"), std::string::npos);

  ASSERT_TRUE(rig.app->wait_for("teller_enrollment_complete"));
  EXPECT_EQ(rig.app->payloads("teller_enrollment_complete")[0],
            json({{"enrollment_id", "enr_browser"}, {"institution_name", "Browser Bank"}, {"success", true}}));
  EXPECT_EQ((*rig.get("teller.enrollments"))[0]["enrollment_id"], "enr_browser");
  for (const auto& r : rig.bank.plain().requests()) EXPECT_EQ(r.target.find("tok_browser"), std::string::npos);
}

}  // namespace
}  // namespace kelo::test
