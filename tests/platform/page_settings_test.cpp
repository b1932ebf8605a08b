// What the pages learn of the outside services: the addresses the
// document-start script publishes, read-only, and the origins the served
// policy (header and the page's own element) opens to fetches and images.
// Hostile values must stay data: no directive, markup or script of their own.
#include "cloud/cloud_state.hpp"
#include "core/http_client.hpp"
#include "app/setup.hpp"
#include "core/url.hpp"
#include "fakes/cloud_server.hpp"
#include "platform/app_context.hpp"
#include "platform/asset_pack.hpp"
#include "platform/asset_server.hpp"
#include "platform/bridge.hpp"
#include "platform/gtk_shell.hpp"
#include "platform_support.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace kelo;
using nlohmann::json;

namespace {

TEST(WebOrigin, ReducesHttpAddressesAndRefusesTheRest) {
  struct Case {
    const char* address;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://api.kelo.ai", "https://api.kelo.ai"},
      {"HTTPS://Api.Kelo.AI:443/v1/x?y=1#z", "https://api.kelo.ai"},  // default port dropped, path gone
      {"http://127.0.0.1:18800/", "http://127.0.0.1:18800"},
      {"http://localhost:80", "http://localhost"},
      {"https://user:secret@cdn.example.com/p", "https://cdn.example.com"},
      {"https://[::1]:8443/a", "https://[::1]:8443"},
      {"https://b\xC3\xBC" "cher.de/", "https://xn--bcher-kva.de"},
      {"ftp://files.example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"wss://api.kelo.ai", std::nullopt},
      {"//cdn.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
      // Characters a host may carry but a policy or an attribute must not.
      {"https://a.com;script-src", std::nullopt},
      {"https://a.com'/x", std::nullopt},
      {"https://a\"b.com", std::nullopt},
      {"https://a.com*", std::nullopt},
      {"https://a.com\n;b", std::nullopt},
      {"https://evil.com; script-src *", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(web_origin(c.address), c.origin) << c.address;
}

PageSettings sample_settings() {
  cloud::CloudSettings s = cloud::CloudSettings::at("http://127.0.0.1:18800/");
  s.logo_origin = "http://127.0.0.1:9001/logos";
  s.icon_origin = "https://icons.example.com:8443/";
  s.logo_client_id = "id-0123456789abcdef";
  return page_settings_for(s);
}

TEST(PageSettingsFor, PublishesEveryAddressAndOpensOnlyThreeOrigins) {
  // The defaults: the front-end's own, and no built-in logo client key.
  auto d = page_settings_for(cloud::CloudSettings{});
  std::map<std::string, std::string> values(d.values.begin(), d.values.end());
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"cloud_api_base", "https://api.kelo.ai"},
                        {"logo_origin", "https://cdn.brandfetch.io"},
                        {"logo_client_id", ""},
                        {"icon_origin", "https://cdn.simpleicons.org"},
                        {"teller_signup_url", "https://teller.io/signup"},
                        {"snaptrade_docs_url", "https://docs.snaptrade.com/docs/getting-started"},
                        {"webhook_root", "https://api.kelo.ai/webhooks"},
                        {"maker_web_base", "https://kelo.ai"},
                    }));
  // A stand-in cloud service takes the webhook root with it.
  auto p = sample_settings();
  std::map<std::string, std::string> moved(p.values.begin(), p.values.end());
  EXPECT_EQ(moved["cloud_api_base"], "http://127.0.0.1:18800");
  EXPECT_EQ(moved["webhook_root"], "http://127.0.0.1:18800/webhooks");
  EXPECT_EQ(p.connect, std::vector<std::string>{"http://127.0.0.1:18800"});
  EXPECT_EQ(p.images, (std::vector<std::string>{"http://127.0.0.1:9001/logos", "https://icons.example.com:8443/"}));
}

TEST(ServedPolicy, HeaderGainsExactlyTheSettingsOrigins) {
  auto policy = served_policy(kContentSecurityPolicy, {"'sha256-A'"}, sample_settings());
  EXPECT_EQ(policy,
            "default-src 'self' http://ipc.localhost; script-src 'self' 'sha256-A'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: http://127.0.0.1:9001 https://icons.example.com:8443; "
            "connect-src 'self' http://ipc.localhost wss: ws: http://127.0.0.1:18800; font-src 'self' data:; "
            "frame-ancestors 'none'");
}

TEST(ServedPolicy, HostileAddressesOpenNothing) {
  PageSettings page;
  page.connect = {"https://evil.com; script-src *", "https://a.com'/", "javascript:alert(1)", "https://ok.example"};
  page.images = {"https://x.com\"><script>alert(1)</script>", "data:,x", "https:"};
  auto policy = served_policy("img-src 'self'; connect-src 'self'", {}, page);
  EXPECT_EQ(policy, "img-src 'self'; connect-src 'self' https://ok.example; script-src 'self'");
  auto html = with_served_meta_policy(
      "<meta http-equiv=\"Content-Security-Policy\" content=\"img-src 'self'; connect-src 'self'\">", page);
  EXPECT_EQ(html, "<meta http-equiv=\"Content-Security-Policy\" content=\"img-src 'self'; connect-src 'self' "
                  "https://ok.example; script-src 'self'\">");
}

TEST(ServedMetaPolicy, RewritesOnlyThePolicyElementsContent) {
  auto page = sample_settings();
  struct Case {
    std::string html;
    std::string expected;
  } cases[] = {
      // The entry page's element as the front-end writes it.
      {"<head><meta charset=\"utf-8\">\n  <meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; "
       "script-src 'self' 'unsafe-inline'; img-src 'self' data: https:; connect-src 'self' ws:\">\n<title>K</title>",
       "<head><meta charset=\"utf-8\">\n  <meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; "
       "script-src 'self'; img-src 'self' data: http://127.0.0.1:9001 https://icons.example.com:8443; connect-src "
       "'self' ws: http://127.0.0.1:18800\">\n<title>K</title>"},
      // Attribute order, case and quoting as HTML allows them.
      {"<META CONTENT='img-src data:' HTTP-EQUIV=content-security-policy>",
       "<META CONTENT=\"img-src data: http://127.0.0.1:9001 https://icons.example.com:8443; script-src 'self'\" "
       "HTTP-EQUIV=content-security-policy>"},
      {"<meta http-equiv=\"Content-Security-Policy\" content=img-src>",
       "<meta http-equiv=\"Content-Security-Policy\" content=\"img-src http://127.0.0.1:9001 "
       "https://icons.example.com:8443; script-src 'self'\">"},
      // Other meta elements and text that merely looks like a policy stay.
      {"<meta name=\"description\" content=\"img-src https:\"><p>img-src https:</p>",
       "<meta name=\"description\" content=\"img-src https:\"><p>img-src https:</p>"},
      {"<meta http-equiv=\"refresh\" content=\"img-src https:\">",
       "<meta http-equiv=\"refresh\" content=\"img-src https:\">"},
      {"<meta http-equiv=\"Content-Security-Policy\" content=\"img-src", "<meta http-equiv=\"Content-Security-Policy\" content=\"img-src"},
      {"<p>x</p><meta http-equiv=\"Content-Security-Policy\" content>", "<p>x</p><meta http-equiv=\"Content-Security-Policy\" content>"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_served_meta_policy(c.html, page), c.expected) << c.html;
}

TEST(ServedMetaPolicy, TheServedEntryPageCarriesBothPolicies) {
  test::TempDir dist;
  std::string index = "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" "
                      "content=\"script-src 'self'; img-src 'self' data:; connect-src 'self'\"></head>"
                      "<body><app-root></app-root><script src=\"main.js\"></script></body></html>";
  std::ofstream(dist.path() / "index.html") << index;
  std::ofstream(dist.path() / "main.js") << "boot()";
  auto packed = pack_assets(dist.path(), 1);
  ASSERT_TRUE(packed) << packed.error();
  auto page = sample_settings();
  auto r = serve_asset((*packed)->table(), "/kelo-connections", kContentSecurityPolicy, "kelo-app://localhost", page);
  ASSERT_EQ(r.key, "/index.html");
  ASSERT_NE(r.header("Content-Security-Policy"), nullptr);
  EXPECT_NE(r.header("Content-Security-Policy")->find("img-src 'self' data: http://127.0.0.1:9001 https://icons.example.com:8443;"),
            std::string::npos);
  EXPECT_NE(r.body.find("content=\"script-src 'self'; img-src 'self' data: http://127.0.0.1:9001 "
                        "https://icons.example.com:8443; connect-src 'self' http://127.0.0.1:18800\""),
            std::string::npos)
      << r.body;
  // Scripts are served as they are.
  EXPECT_EQ(serve_asset((*packed)->table(), "/main.js", kContentSecurityPolicy, "kelo-app://localhost", page).body,
            "boot()");
}

// The repository's entry page: its own policy lets in no inline script and no
// outside image or fetch until the settings add their origins.
TEST(ServedMetaPolicy, TheFrontEndsEntryPageIsNarrow) {
  std::ifstream in(std::filesystem::path(test::source_dir()) / "frontend" / "src" / "index.html");
  std::stringstream text;
  text << in.rdbuf();
  auto html = text.str();
  ASSERT_NE(html.find("Content-Security-Policy"), std::string::npos);
  auto served = with_served_meta_policy(html, sample_settings());
  EXPECT_NE(served.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(served.find("img-src 'self' data: http://127.0.0.1:9001 https://icons.example.com:8443;"), std::string::npos)
      << served;
  EXPECT_NE(served.find(" http://127.0.0.1:18800;"), std::string::npos) << served;
  EXPECT_EQ(served.find("https:;"), std::string::npos);
}

// Node, when the machine has it, runs the script as the web view would.
std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto p = std::filesystem::path(dir) / "node";
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

TEST(BridgeScript, PublishesTheSettingsFrozenAndHostileValuesStayText) {
  auto node = find_node();
  if (!node) GTEST_SKIP() << "no node on PATH to run the script";
  PageSettings page = sample_settings();
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"quote", "\"); globalThis.pwned = 1; (\""},
      {"single", "'; globalThis.pwned = 2; '"},
      {"close_tag", "</script><script>globalThis.pwned = 3</script>"},
      {"newline", "a\nb\r\nc\u2028d\u2029e"},
      {"backslash", "\\\"); globalThis.pwned = 4; //"},
      {"unicode", "caf\xC3\xA9 \xF0\x9F\x94\x91"},
      {"bad_utf8", "a\xFF" "b"},
  };
  for (const auto& h : hostile) page.values.push_back(h);
  auto script = bridge_script(page);
  EXPECT_EQ(script.find("</script>"), std::string::npos) << "a value's markup reached the script text";

  test::TempDir dir;
  std::ofstream(dir.path() / "run.js")
      << "globalThis.window = globalThis;\n"
         "window.webkit = { messageHandlers: { kelo: { postMessage: function () {} } } };\n"
      << script
      << "\nvar s = window.__KELO_SHELL__.settings;\n"
         "var before = s.cloud_api_base;\n"
         "try { s.cloud_api_base = 'https://evil.example'; } catch (e) {}\n"
         "try { window.__KELO_SHELL__.settings = {}; } catch (e) {}\n"
         "process.stdout.write(JSON.stringify({ settings: window.__KELO_SHELL__.settings, frozen: Object.isFrozen(s),\n"
         "  kept: s.cloud_api_base === before, pwned: globalThis.pwned === undefined ? null : globalThis.pwned,\n"
         "  invoke: typeof window.__KELO_SHELL__.invoke, listen: typeof window.__KELO_SHELL__.listen }));\n";
  auto [status, out] = test::run_program({*node, (dir.path() / "run.js").string()}, test::current_env());
  ASSERT_EQ(status, 0) << out;
  auto got = json::parse(out);
  EXPECT_TRUE(got["frozen"].get<bool>());
  EXPECT_TRUE(got["kept"].get<bool>());
  EXPECT_TRUE(got["pwned"].is_null()) << "a value ran as code";
  EXPECT_EQ(got["invoke"], "function");
  EXPECT_EQ(got["listen"], "function");
  json expected = json::object();
  for (const auto& [k, v] : page.values) expected[k] = v;
  expected["bad_utf8"] = "a\xEF\xBF\xBD" "b";  // an invalid byte reads as the replacement character
  EXPECT_EQ(got["settings"], expected);
}

}  // namespace

namespace {

// The page polls the cloud fake for a provider's code; only the window's own
// origin may read the answer.
TEST(CloudFakePoll, NotFoundUntilTheCodeThenCodeAndStateForTheWindowOnly) {
  test::CloudServer cloud;
  asio::thread_pool pool(1);
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(20);
  http::HttpClient client(pool, options);
  auto poll = [&](const std::string& state, const char* origin) {
    http::Request r;
    r.url = cloud.base_url() + "/oauth/poll?state=" + url::encode_query_value(state);
    if (origin) r.header("Origin", origin);
    auto res = client.send_blocking(r);
    EXPECT_TRUE(res) << res.error();
    return res ? *res : http::Response{};
  };
  const std::string state = "st a&te/1";
  auto early = poll(state, kAssetOrigin);
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(early.header("access-control-allow-origin"), std::optional<std::string>(kAssetOrigin));

  cloud.oauth_callback(state, "code-42");
  auto got = poll(state, kAssetOrigin);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(*got.json(), (json{{"code", "code-42"}, {"state", state}}));
  EXPECT_EQ(got.header("access-control-allow-origin"), std::optional<std::string>(kAssetOrigin));

  EXPECT_EQ(poll("another", kAssetOrigin).status, 404) << "a code answers its own state only";
  for (const char* other : {"https://evil.example", "null"})
    EXPECT_EQ(poll(state, other).header("access-control-allow-origin"), std::nullopt) << other;
  EXPECT_EQ(poll(state, nullptr).header("access-control-allow-origin"), std::nullopt);
  pool.join();
}

}  // namespace
