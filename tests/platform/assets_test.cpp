// The embedded front-end: packing a build folder, serving it under the
// window's origin with fallbacks, MIME types and the script-hash policy.
#include "platform/app_context.hpp"
#include "platform/asset_pack.hpp"
#include "platform/asset_server.hpp"
#include "platform_support.hpp"

#include <gtest/gtest.h>

using namespace kelo;

namespace {

const std::string kFixture = kelo::test::platform_fixture().string();
const char* const kOrigin = "kelo-app://localhost";

// Computed apart, with openssl dgst -sha256 | base64, from the fixture files.
const char* const kMainHash = "'sha256-1jcds1C3WMrtOAno0oRQkysi8DTWn5OD+3XNvda8q+s='";
// The single quotes belong to the value: a policy lists a hash as a quoted source, so these
// constants can be searched for and joined into a header as they are.
const char* const kPolyfillsHash = "'sha256-dSSjCnPR39rYIZ+Kss3dVTK4AaKPUFz6kZ8SdMi9PDU='";
const char* const kThemeHash = "'sha256-KvOHVVRtYp2K38kjpcb8g6fZVag/Y6kUkuk+958syl4='";
const char* const kModuleHash = "'sha256-flkGuvre+GgqZwzVxNHaxyRoPWDw2btHThpaz7lSY8k='";

// Packs the fixture folder once for the whole suite. The tests share that one table and only read
// it, so their order does not matter.
class Assets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = pack_assets(kFixture, 5);
    ASSERT_TRUE(p) << p.error();
    // Ownership moves to the raw static pointer here, and TearDownTestSuite deletes it. If packing
    // failed, the ASSERT above has already returned and the pointer stays null.
    packed_ = std::move(*p).release();
  }
  static void TearDownTestSuite() { delete packed_; }
  AssetResponse get(std::string_view path) { return serve_asset(packed_->table(), path, kContentSecurityPolicy, kOrigin); }
  static PackedAssets* packed_;
};
PackedAssets* Assets::packed_ = nullptr;

TEST_F(Assets, EveryFileIsPackedAndComesBackByteForByte) {
  const auto& t = packed_->table();
  // Tied to the fixture folder: adding or removing a file there changes this count.
  EXPECT_EQ(t.count, 10u);
  for (std::size_t i = 0; i < t.count; ++i) {
    auto bytes = t.lookup(t.entries[i].key);
    ASSERT_TRUE(bytes) << t.entries[i].key;
    EXPECT_EQ(bytes->size(), t.entries[i].size);
    // Compares addresses, so find must return the entry inside the table and not a copy. It also
    // catches duplicate keys, since a second entry with the same key would have a different
    // address from the one found.
    EXPECT_EQ(t.find(t.entries[i].key), &t.entries[i]);
  }
  EXPECT_EQ(t.lookup("/nope.js"), std::nullopt);
  EXPECT_EQ(t.lookup("index.html"), std::nullopt) << "keys carry their leading slash";
}

// Each path must resolve to one table key. Query, fragment and a trailing slash do not count, and
// a path that names no file falls back to the entry page with status 200, so that a front-end
// route survives a reload. For example /about has no entry of its own and gets /about.html, while
// /kelo-tasks/history matches nothing and gets /index.html.
TEST_F(Assets, RequestsServeTheRightAssetWithItsType) {
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/kelo-tasks/history", "/index.html", "text/html"},             // a front-end route
      {"/kelo-settings/appearance/", "/index.html", "text/html"},
      {"/images/logo/kelo%2Dicon.png", "/images/logo/kelo-icon.png", "image/png"},  // escapes decoded
      {"/images/logo/kelo-icon.png?v=3#top", "/images/logo/kelo-icon.png", "image/png"},
      {"/images/error/404.svg", "/images/error/404.svg", "image/svg+xml"},
      {"/main-AB12.js", "/main-AB12.js", "text/javascript"},
      {"/styles-EF56.css", "/styles-EF56.css", "text/css"},
      {"/media/inter-latin.woff2", "/media/inter-latin.woff2", "font/woff2"},  // by its bytes
      {"/manifest.json", "/manifest.json", "application/json"},
      {"/about", "/about.html", "text/html"},                          // "{path}.html"
      {"/docs", "/docs/index.html", "text/html"},                      // "{path}/index.html"
      {"/docs/", "/docs/index.html", "text/html"},
      {"/../index.html", "/index.html", "text/html"},                  // nothing outside the table
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.mime, c.mime);
    ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), kOrigin);
    // Holds for the HTML pages too: the policy travels in the header, and the body stays exactly
    // the packed bytes, which the script hashes depend on.
    EXPECT_EQ(r.body, *packed_->table().lookup(c.key));
  }
}

TEST_F(Assets, OnlyHtmlCarriesThePolicyWithExactlyItsScriptHashes) {
  auto page = get("/");
  ASSERT_NE(page.header("Content-Security-Policy"), nullptr);
  // Scripts from the page's own origin and hashes alone; without page
  // settings no outside origin may serve images or answer fetches.
  std::string expected = std::string(
      "default-src 'self' http://ipc.localhost; script-src 'self' ") + kMainHash + " " + kPolyfillsHash + " " +
      kThemeHash + " " + kModuleHash +
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' http://ipc.localhost wss: ws:; "
      "font-src 'self' data:; frame-ancestors 'none'";
  // Compared as a whole string, so the order of directives and of hashes counts as well as their
  // presence.
  EXPECT_EQ(*page.header("Content-Security-Policy"), expected);

  // Another page gets the global hashes only; scripts and images get none.
  auto about = get("/about");
  ASSERT_NE(about.header("Content-Security-Policy"), nullptr);
  // The main hash stands for the global set that both pages carry; the theme hash belongs to the
  // entry page and must not leak into this one.
  EXPECT_NE(about.header("Content-Security-Policy")->find(kMainHash), std::string::npos);
  EXPECT_EQ(about.header("Content-Security-Policy")->find(kThemeHash), std::string::npos);
  for (const char* path : {"/main-AB12.js", "/images/error/404.svg", "/styles-EF56.css"})
    EXPECT_EQ(get(path).header("Content-Security-Policy"), nullptr) << path;
}

// script-src keeps its own hashes and 'self', loses schemes and the unsafe keywords, and gains the
// given hashes at the end. So "https: 'unsafe-eval' 'sha256-Old=' 'self'" becomes "'sha256-Old='
// 'self' H", with 'self' not repeated. A policy without the directive gets one appended, and
// script-src-elem does not count as it. Directive names are matched in any case and written in
// lower case. An img-src left with no sources stays in place, which in CSP allows no images at
// all.
TEST(AssetPolicy, ScriptsComeFromSelfAndHashesWhateverThePolicyLooksLike) {
  struct Case {
    const char* csp;
    const char* expected;
  } cases[] = {
      {"default-src 'self'; script-src 'unsafe-inline'", "default-src 'self'; script-src 'self' H"},
      {"default-src 'self'", "default-src 'self'; script-src 'self' H"},
      {"script-src 'self' ; img-src data:", "script-src 'self' H; img-src data:"},
      {"script-src-elem 'none'", "script-src-elem 'none'; script-src 'self' H"},
      {"script-src https: 'unsafe-eval' 'sha256-Old=' 'self'", "script-src 'sha256-Old=' 'self' H"},
      {"img-src *  https:\tdata:;connect-src http: ws:", "img-src data:; connect-src ws:; script-src 'self' H"},
      {"Script-Src 'unsafe-inline'; IMG-SRC https:", "script-src 'self' H; img-src"},
  };
  for (const auto& c : cases) EXPECT_EQ(served_policy(c.csp, {"H"}, {}), c.expected) << c.csp;
}

// Tag names match in any case but only as whole words, so scripts and noscript are passed over,
// and data-src is not taken for src. A script without its closing tag yields nothing. Whitespace
// inside the tags must be kept, because a browser hashes the exact text between them.
TEST(AssetPack, InlineScriptsAreTheOnesWithoutSrc) {
  struct Case {
    const char* html;
    std::vector<std::string> scripts;
  } cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=\"module\">b()</SCRIPT>", {"b()"}},
      {"<script src=\"/x.js\"></script><script>c()</script>", {"c()"}},
      {"<script data-src=\"/x.js\">d()</script>", {"d()"}},
      {"<scripts>no</scripts><noscript>x</noscript>", {}},
      {"<script>unterminated", {}},
      {"<script>\n  e();\n</script>", {"\n  e();\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

// The .svg name decides first, then known leading bytes, then the extension. A name with no
// extension or an unknown one ends as text/html, as /LICENSE and /weird.xyz show.
TEST(AssetMime, ByBytesFirstThenByName) {
  struct Case {
    const char* key;
    // A std::string, so that samples with NUL bytes can be given an explicit length. Built from a
    // plain literal, the .ico sample would end at its first byte and be empty.
    std::string bytes;
    const char* mime;
  } cases[] = {
      {"/a.svg", "<svg/>", "image/svg+xml"},
      {"/logo.svg", std::string("\x89PNG\r\n\x1a\n", 8), "image/svg+xml"},  // .svg wins over the bytes
      {"/photo.jpg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"/fish.gif", "GIF89a....", "image/gif"},
      {"/favicon.ico", std::string("\0\0\1\0\1\0", 6), "image/vnd.microsoft.icon"},
      {"/x.webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"/app.mjs", "export {}", "text/javascript"},
      {"/data.csv", "a,b", "text/csv"},
      {"/notes.txt", "hello", "text/plain"},
      {"/LICENSE", "MIT", "text/html"},
      {"/weird.xyz", "??", "text/html"},
      {"/blob.bin", "\x01\x02", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_mime_type(c.key, c.bytes), c.mime) << c.key;
}

TEST(EmbeddedAssets, TheExecutableCarriesAnEntryPage) {
  const auto& t = embedded_assets();
  auto page = t.lookup("/index.html");
  ASSERT_TRUE(page);
  // No closing bracket in the search, so a tag with attributes also matches.
  EXPECT_NE(page->find("<html"), std::string::npos);
  auto r = serve_asset(t, "/kelo-chat", kContentSecurityPolicy, kOrigin);
  EXPECT_EQ(r.key, "/index.html");
  ASSERT_NE(r.header("Content-Security-Policy"), nullptr);
  // A browser refuses an inline script whose hash the header lacks, so each hash recorded for the
  // page has to reach its policy.
  for (const auto& h : t.script_hashes("/index.html"))
    EXPECT_NE(r.header("Content-Security-Policy")->find(h), std::string::npos) << h;
}

TEST(AssetPack, GeneratedSourceNamesEveryEntry) {
  auto p = pack_assets(kFixture, 1);
  ASSERT_TRUE(p);
  auto src = generate_asset_source(**p, "demo::table", "/tmp/x.blob");
  EXPECT_NE(src.find("const kelo::AssetTable& demo::table()"), std::string::npos);
  // The directive sits inside a string literal of the generated source, so its quotes appear there
  // with backslashes, and the search text has to include them.
  EXPECT_NE(src.find(".incbin \\\"/tmp/x.blob\\\""), std::string::npos);
  // The surrounding quotes make this a search for the whole key: without them /index.html would
  // also be found inside /docs/index.html.
  for (const auto& k : (*p)->keys) EXPECT_NE(src.find("\"" + k + "\""), std::string::npos) << k;
}

}  // namespace
