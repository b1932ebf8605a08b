// The fixed configuration the window is built from.
#include "platform/app_context.hpp"

#include <gtest/gtest.h>

using namespace kelo;

namespace {

TEST(AppContext, CarriesTheConfiguredValues) {
  auto ctx = build_app_context();
  EXPECT_EQ(ctx.version.text(), "1.0.25");
  EXPECT_EQ(ctx.identifier, "com.kelo.agent");
  EXPECT_EQ(ctx.product_name, "Kelo");
  // ASSERT rather than EXPECT, because windows[0] below would read past the end of an empty list.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kelo");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(900, 600));
  EXPECT_TRUE(w.maximized);
  EXPECT_EQ(ctx.csp.size(), 241u) << "one character off changes what the window may load";
  // Counted before the lookups below, because operator[] on a non-const object adds a missing key
  // and would change the count.
  EXPECT_EQ(ctx.plugin_config.size(), 2u);
  EXPECT_EQ(ctx.plugin_config["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"kelo"}));
  auto endpoint = ctx.plugin_config["updater"]["endpoints"].at(0).get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  // The braces are part of the stored text: the configuration holds the target placeholder
  // unexpanded.
  EXPECT_TRUE(endpoint.ends_with("/updates/{{target}}/latest.json")) << endpoint;
  EXPECT_EQ(ctx.icon_rgba.size(), 4096u);
  ASSERT_TRUE(ctx.capabilities);
  EXPECT_EQ(ctx.capabilities->key_count(), 115u);
}

TEST(AppContext, SemanticVersions) {
  struct Case {
    const char* text;
    const char* normalised;  // nullptr: invalid
  } cases[] = {
      {"1.0.25", "1.0.25"},       {"0.0.0", "0.0.0"},          {"2.1.0-rc.1", "2.1.0-rc.1"},
      {"1.0.0+build.7", "1.0.0+build.7"}, {"1.0.0-alpha-1+x", "1.0.0-alpha-1+x"},
      {"1.0", nullptr},           {"1.0.0.0", nullptr},        {"01.0.0", nullptr},
      {"1.0.0-", nullptr},        {"1.0.0-01", nullptr},       {"1.0.0+", nullptr},
      {"v1.0.0", nullptr},        {"1..0", nullptr},           {"", nullptr},
      {"1.0.0-a..b", nullptr},    {"1.0.x", nullptr},
  };
  // Valid text must come back unchanged, prerelease and build parts included. In SemVer a numeric
  // identifier takes no leading zero, so 01.0.0 and 1.0.0-01 both fail, while the hyphen inside
  // alpha-1 is allowed.
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    if (c.normalised) {
      ASSERT_TRUE(v) << c.text << ": " << v.error();
      EXPECT_EQ(v->text(), c.normalised);
    } else {
      // The streamed message is evaluated only on failure, so v->text() is read only when a value
      // is there.
      EXPECT_FALSE(v) << c.text << " parsed as " << v->text();
    }
  }
}

}  // namespace
