/*
 * Checks the compiled provider catalogue and the registry that merges it with a user's own file.
 * The catalogue tests parse the embedded text, as typed entries or as raw JSON, and compare it
 * with ids, counts and sample rows written out here, so a catalogue edit has to be matched by an
 * edit in this place. The registry tests write small JSON lists into a temporary folder, load a
 * registry over them, and look at the resulting list, id lookups and log lines. Loading does the
 * logging, so tests that read the log start capturing before they load. The last test reads the
 * registry from several threads while it loads.
 */
#include "mcp/local_servers.hpp"
#include "mcp/provider_catalog_data.hpp"
#include "mcp/provider_registry.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace kelo::test {
namespace {

using models::ProviderConfig;
using nlohmann::json;

// The order matters, because the first test compares position by position. There are 54 service
// ids followed by 149 with the "mcp-" prefix, 203 in total. Adding an entry means updating this
// list, the figures and categories below, and the totals 203 and 204 in the registry tests; a
// package entry that cannot run on one click also raises the 176 in the vetted-packages test.
const char* const kIdsInOrder[] = {
    "google-workspace", "github", "slack", "notion", "linear", "plaid", "stripe", "figma", "asana", "hubspot",
    "shopify", "todoist", "discord", "spotify", "microsoft", "dropbox", "zoom", "linkedin", "airtable", "gitlab",
    "bitbucket", "strava", "monday", "clickup", "salesforce", "vercel", "netlify", "sentry", "pagerduty",
    "digitalocean", "paypal", "square", "intercom", "xero", "freshbooks", "ynab", "pipedrive", "zoho", "apollo",
    "mailchimp", "klaviyo", "miro", "calendly", "unsplash", "twitch", "harvest", "basecamp", "azure-devops",
    "whatsapp", "fitbit", "philips-hue", "typeform", "chargebee", "withings", "mcp-filesystem", "mcp-fetch",
    "mcp-git", "mcp-memory", "mcp-sequential-thinking", "mcp-time", "mcp-everything", "mcp-sqlite",
    "mcp-playwright", "mcp-puppeteer", "mcp-browsermcp", "mcp-browser-use", "mcp-skyvern", "mcp-browser-control",
    "mcp-webcrawl", "mcp-read-website-fast", "mcp-screenshot-website", "mcp-duckduckgo", "mcp-web-search-free",
    "mcp-searxng", "mcp-google-news", "mcp-arxiv", "mcp-papers-with-code", "mcp-public-apis", "mcp-duckdb",
    "mcp-excel", "mcp-anyquery", "mcp-libsql", "mcp-markdownify", "mcp-pandoc", "mcp-everything-search",
    "mcp-fast-filesystem", "mcp-filesystem-go", "mcp-llm-context", "mcp-backup", "mcp-office-word",
    "mcp-office-ppt", "mcp-ebook", "mcp-desktop-commander", "mcp-wcgw", "mcp-windows-cli", "mcp-windows-control",
    "mcp-command-line", "mcp-context7", "mcp-storybook", "mcp-react-analyzer", "mcp-openapi-explorer",
    "mcp-openrpc", "mcp-semgrep", "mcp-osv", "mcp-sourcerer", "mcp-globalping", "mcp-maven-tools",
    "mcp-npm-search", "mcp-package-registry", "mcp-godoc", "mcp-language-server", "mcp-jetbrains",
    "mcp-unified-diff", "mcp-gitingest", "mcp-svelte-docs", "mcp-gdb", "mcp-terraform", "mcp-next-devtools",
    "mcp-mermaid", "mcp-echarts", "mcp-chart-antv", "mcp-vegalite", "mcp-apple-shortcuts", "mcp-apple-reminders",
    "mcp-apple-notes", "mcp-tmux", "mcp-user-feedback", "mcp-mobile", "mcp-android-adb", "mcp-ssh", "mcp-iterm",
    "mcp-kill-process", "mcp-blender", "mcp-davinci-resolve", "mcp-magic-ui", "mcp-excalidraw", "mcp-ableton",
    "mcp-reaper", "mcp-aseprite", "mcp-maya", "mcp-manim", "mcp-unity", "mcp-godot", "mcp-opgg", "mcp-obsidian",
    "mcp-basic-memory", "mcp-anki", "mcp-apple-books", "mcp-mcp-installer", "mcp-youtube-transcript",
    "mcp-youtube-alt", "mcp-tiktok", "mcp-bilibili", "mcp-open-library", "mcp-pollinations", "mcp-biomcp",
    "mcp-opennutrition", "mcp-congress", "mcp-ancestry", "mcp-qgis", "mcp-biothings", "mcp-io-aerospace",
    "mcp-met-museum", "mcp-smithsonian", "mcp-docker", "mcp-localstack", "mcp-nmap", "mcp-whois", "mcp-sslmon",
    "mcp-cloud-cost", "mcp-ipfs", "mcp-ocireg", "mcp-howtocook", "mcp-anilist", "mcp-weather", "mcp-knowair",
    "mcp-campertunity", "mcp-salaah", "mcp-bgg", "mcp-nostr", "mcp-imessage", "mcp-bluesky", "mcp-ntfy",
    "mcp-coincap", "mcp-coingecko", "mcp-dexpaprika", "mcp-frankfurter", "mcp-bankless", "mcp-aws-pricing",
    "mcp-piston", "mcp-node-sandbox", "mcp-python-sandbox", "mcp-mcpjungle", "mcp-ollama-bridge", "mcp-open-mcp",
    "mcp-calculator", "mcp-random-number", "mcp-iplocate", "mcp-website-snapshot", "mcp-homebrew", "mcp-ida-pro",
    "mcp-binary-ninja", "mcp-3d-printing"};

// Parses the embedded text afresh on each call, so tests share no state. A parse failure is
// recorded with EXPECT because googletest's fatal assertions need a function returning void; the
// caller then gets an empty vector and has to cope with it. The error text is evaluated only when
// the check fails.
std::vector<ProviderConfig> compiled_entries() {
  auto parsed = models::parse_provider_list(mcp::embedded_provider_catalog());
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : std::vector<ProviderConfig>{};
}

// std::count_if returns a signed difference, and the cast lets the result sit beside the unsigned
// expected figures without a sign mismatch.
template <class Pred>
std::size_t count_if_entries(const std::vector<ProviderConfig>& all, Pred p) {
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), p));
}

// Returning a set makes the comparison independent of catalogue order and lets a failure show the
// ids themselves. A repeated id would collapse into one here; the position-by-position check in
// the first test is what rules out repeats.
std::set<std::string> ids_where(const std::vector<ProviderConfig>& all, auto pred) {
  std::set<std::string> out;
  for (const auto& e : all) {
    if (pred(e)) out.insert(e.provider_id);
  }
  return out;
}

// Built from the same base address the program uses, so the redirect URIs stored in the catalogue
// text must agree with cloud_base_url(). Changing one without the other fails the checks that use
// this helper.
std::string redirect_page() { return std::string(mcp::cloud_base_url()) + "/oauth/redirect"; }

// Pins the catalogue as a whole: order first, then counts, then exactly which entries carry the
// rarer properties, and finally rules that hold entry by entry. Counts alone would miss two
// entries swapping a property, which is why the sets follow.
TEST(ProviderCatalogue, IdsInOrderAndEveryFigure) {
  auto all = compiled_entries();
  // This has to be fatal: the loops below index both the parsed entries and the id list, and an
  // empty vector from a failed parse would be read out of bounds.
  ASSERT_EQ(all.size(), std::size(kIdsInOrder));
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].provider_id, kIdsInOrder[i]) << i;

  using models::AuthType;
  using models::Transport;
  // The label is printed on a mismatch, since two bare numbers would not tell which figure is
  // wrong.
  struct Figure {
    const char* what;
    std::size_t got;
    std::size_t want;
  };
  // Several rows cross-check each other against the 203 entries: 181 stdio + 22 remote, 149 none +
  // 50 OAuth2 + 4 API key, and 30 + 18 + 155 over the tiers. Likewise 156 npm + 24 PyPI + 1
  // command gives the 181 stdio entries. A changed entry therefore usually moves more than one
  // row.
  const Figure figures[] = {
      {"stdio", count_if_entries(all, [](auto& e) { return e.transport == Transport::Stdio; }), 181},
      {"remote_http", count_if_entries(all, [](auto& e) { return e.transport == Transport::RemoteHttp; }), 22},
      {"none", count_if_entries(all, [](auto& e) { return e.auth.auth_type == AuthType::None; }), 149},
      {"oauth2", count_if_entries(all, [](auto& e) { return e.auth.auth_type == AuthType::OAuth2; }), 50},
      {"apiKey", count_if_entries(all, [](auto& e) { return e.auth.auth_type == AuthType::ApiKey; }), 4},
      {"tier 1", count_if_entries(all, [](auto& e) { return e.tier == 1; }), 30},
      {"tier 2", count_if_entries(all, [](auto& e) { return e.tier == 2; }), 18},
      {"tier 3", count_if_entries(all, [](auto& e) { return e.tier == 3; }), 155},
      {"npm", count_if_entries(all, [](auto& e) { return e.npm_package.has_value(); }), 156},
      {"pypi", count_if_entries(all, [](auto& e) { return e.pypi_package.has_value(); }), 24},
      {"command", count_if_entries(all, [](auto& e) { return e.command.has_value(); }), 1},
      {"mcpUrl", count_if_entries(all, [](auto& e) { return e.mcp_url.has_value(); }), 21},
      {"envMappings", count_if_entries(all, [](auto& e) { return !e.env_mappings.empty(); }), 51},
      {"official", count_if_entries(all, [](auto& e) { return e.is_official; }), 30},
      {"scopes", count_if_entries(all, [](auto& e) { return !e.auth.scopes.empty(); }), 28},
      {"redirectUri", count_if_entries(all, [](auto& e) { return e.auth.redirect_uri.has_value(); }), 51},
      {"commandArgs", count_if_entries(all, [](auto& e) { return !e.command_args.empty(); }), 0},
      {"mcp- prefix in the last 149",
       count_if_entries(all, [](auto& e) { return e.provider_id.starts_with("mcp-"); }), 149},
  };
  // Non-fatal, so one run reports all figures that moved. The prefix row counts over the whole
  // list; together with the loop after this one, which finds no prefix among the first 54, it
  // proves that the 149 prefixed entries are the tail.
  for (const auto& f : figures) EXPECT_EQ(f.got, f.want) << f.what;

  // The services come first.
  for (std::size_t i = 0; i < 54; ++i) EXPECT_FALSE(all[i].provider_id.starts_with("mcp-")) << i;

  std::map<std::string, std::size_t> categories;
  // Indexing a missing key creates a zero count, so a category seen for the first time starts
  // correctly at 1.
  for (const auto& e : all) ++categories[e.category];
  // Comparing whole maps also catches a misspelt or new category name, which would appear as an
  // extra key. The counts add up to 203.
  const std::map<std::string, std::size_t> want_categories{
      {"development", 40}, {"productivity", 18}, {"finance", 14}, {"utilities", 13}, {"research", 12},
      {"file-management", 10}, {"browser", 10}, {"devops", 9}, {"creative", 9}, {"communication", 8},
      {"media", 7}, {"system", 7}, {"crm", 6}, {"ai", 5}, {"database", 5}, {"search", 5}, {"security", 5},
      {"lifestyle", 5}, {"health", 3}, {"gaming", 3}, {"design", 2}, {"marketing", 2}, {"ecommerce", 1},
      {"storage", 1}, {"social", 1}, {"infrastructure", 1}, {"iot", 1}};
  EXPECT_EQ(categories, want_categories);

  // Tier 3 has no list of its own: with the 30 ids here and the 18 of tier 2 fixed, the count of
  // 155 leaves it as everything else.
  const std::set<std::string> tier1{"google-workspace", "github", "slack", "notion", "linear", "plaid", "stripe",
                                    "figma", "asana", "hubspot", "shopify", "todoist", "dropbox", "gitlab", "monday",
                                    "clickup", "salesforce", "vercel", "sentry", "paypal", "square", "intercom",
                                    "mcp-filesystem", "mcp-fetch", "mcp-git", "mcp-memory",
                                    "mcp-sequential-thinking", "mcp-time", "mcp-everything", "mcp-sqlite"};
  const std::set<std::string> tier2{"discord", "spotify", "microsoft", "zoom", "linkedin", "airtable",
                                    "bitbucket", "strava", "netlify", "pagerduty", "digitalocean", "xero",
                                    "pipedrive", "mailchimp", "miro", "azure-devops", "typeform", "chargebee"};
  EXPECT_EQ(ids_where(all, [](auto& e) { return e.tier == 1; }), tier1);
  EXPECT_EQ(ids_where(all, [](auto& e) { return e.tier == 2; }), tier2);
  // Official status does not follow from the tier. google-workspace, plaid and square are tier 1
  // but absent here, while netlify, digitalocean and xero are tier 2 and present.
  const std::set<std::string> official{
      "github", "slack", "notion", "linear", "stripe", "figma", "asana", "hubspot", "shopify", "todoist",
      "dropbox", "gitlab", "monday", "clickup", "salesforce", "vercel", "netlify", "sentry", "digitalocean",
      "paypal", "intercom", "xero", "mcp-filesystem", "mcp-fetch", "mcp-git", "mcp-memory",
      "mcp-sequential-thinking", "mcp-time", "mcp-everything", "mcp-sqlite"};
  EXPECT_EQ(ids_where(all, [](auto& e) { return e.is_official; }), official);
  EXPECT_EQ(ids_where(all, [](auto& e) { return e.auth.auth_type == AuthType::ApiKey; }),
            (std::set<std::string>{"plaid", "stripe", "whatsapp", "chargebee"}));
  EXPECT_EQ(ids_where(all, [](auto& e) { return e.auth.token_auth_method.has_value(); }),
            (std::set<std::string>{"notion"}));
  EXPECT_EQ(ids_where(all, [](auto& e) { return !e.auth.extra_auth_params.empty(); }),
            (std::set<std::string>{"google-workspace", "slack", "notion", "basecamp"}));
  EXPECT_EQ(ids_where(all, [](auto& e) { return !e.system_dependencies.empty(); }),
            (std::set<std::string>{"github"}));
  EXPECT_EQ(ids_where(all, [](auto& e) { return e.setup_url.has_value(); }), (std::set<std::string>{"plaid"}));
  EXPECT_EQ(ids_where(all, [](auto& e) { return e.command.has_value(); }),
            (std::set<std::string>{"mcp-filesystem-go"}));
  // Looks inside the mappings for the source word, not at the variable name. Entries that pass on
  // an access token instead, such as github, must not match.
  EXPECT_EQ(ids_where(all, [](auto& e) {
              return std::any_of(e.env_mappings.begin(), e.env_mappings.end(),
                                 [](auto& m) { return m.source == "refresh_token"; });
            }),
            (std::set<std::string>{"google-workspace"}));

  for (const auto& e : all) {
    // Adds the provider id to any failure inside the loop body, so the checks below need no
    // message of their own.
    SCOPED_TRACE(e.provider_id);
    // Registrations belong to a deployment: nothing of a client is compiled in.
    EXPECT_FALSE(e.auth.client_id.has_value());
    EXPECT_FALSE(e.auth.client_secret.has_value());
    if (e.auth.redirect_uri) {
      EXPECT_EQ(*e.auth.redirect_uri, redirect_page());
    }
    // Every OAuth2 entry except fitbit must carry a redirect URI, which makes 49. The redirectUri
    // figure above is 51, so the other two belong to API key entries.
    if (e.auth.auth_type == AuthType::OAuth2) {
      EXPECT_EQ(e.auth.redirect_uri.has_value(), e.provider_id != "fitbit");
    }
    // An entry without sign-in has no token to hand over, so scopes or environment mappings on it
    // would contradict its own auth type.
    if (e.auth.auth_type == AuthType::None) {
      EXPECT_TRUE(e.auth.scopes.empty());
      EXPECT_TRUE(e.env_mappings.empty());
    }
    if (e.transport == Transport::Stdio) {
      // Adding the three flags demands exactly one way to start a local server: zero would leave
      // nothing to run and two would be ambiguous. As the 181 stdio entries use up all 156 + 24 +
      // 1 launch fields, no remote entry carries one.
      EXPECT_EQ(int(e.npm_package.has_value()) + int(e.pypi_package.has_value()) + int(e.command.has_value()), 1);
    } else if (e.provider_id != "plaid") {
      // plaid is the one remote entry without an address, which is why 22 remote entries give only
      // 21 for mcpUrl.
      EXPECT_TRUE(e.mcp_url.has_value());
    }
    // Four is an upper bound that google-workspace reaches exactly.
    EXPECT_LE(e.auth.scopes.size(), 4u);
  }
}

// Ties install_command() and one_click_unavailable() together: for a package entry, either there
// is a command and no reason against it, or there is no command and a reason is given. The full
// command lines are compared, so a changed version or flag fails as well as a newly runnable
// package.
TEST(ProviderCatalogue, OnlyVettedPackagesRunOnOneClickAtTheirVersion) {
  // The reference servers were checked against the npm registry at this
  // version; every other package entry waits for its own check.
  const std::map<std::string, std::string> vetted{
      {"mcp-everything", "npx -y @modelcontextprotocol/server-everything@2026.8.31"},
      {"mcp-filesystem", "npx -y @modelcontextprotocol/server-filesystem@2026.8.31"},
      {"mcp-memory", "npx -y @modelcontextprotocol/server-memory@2026.8.31"},
      {"mcp-sequential-thinking", "npx -y @modelcontextprotocol/server-sequential-thinking@2026.8.31"}};
  std::map<std::string, std::string> runnable;
  std::size_t unavailable = 0;
  for (const auto& e : compiled_entries()) {
    // Leaves out entries that name no package: the remote ones and mcp-filesystem-go, which has a
    // command instead.
    if (!e.npm_package && !e.pypi_package) continue;
    auto command = mcp::install_command(e);
    std::string line;
    // Joins the words with single spaces and no leading one, so "npx", "-y" and a package name
    // become one line comparable with the table above.
    for (const auto& w : command) line += (line.empty() ? "" : " ") + w;
    if (!line.empty()) {
      runnable[e.provider_id] = line;
      EXPECT_EQ(mcp::one_click_unavailable(e), "") << e.provider_id;
    } else if (e.transport == models::Transport::Stdio) {
      ++unavailable;
      EXPECT_NE(mcp::one_click_unavailable(e), "") << e.provider_id;
    }
  }
  EXPECT_EQ(runnable, vetted);
  // There are 156 npm and 24 PyPI entries, 180 in all; taking away the 4 runnable ones leaves 176.
  EXPECT_EQ(unavailable, 176u);
}

// Works on the raw JSON because parsing into ProviderConfig loses what is checked here: whether a
// key was written at all, whether it was an explicit null, and how the text is laid out.
TEST(ProviderCatalogue, CompiledTextShape) {
  // Explicit nulls where the entries carry them, two-space indentation.
  auto text = mcp::embedded_provider_catalog();
  auto all = json::parse(text);
  ASSERT_TRUE(all.is_array());
  // The eight characters are the bracket, a newline, two spaces, the brace, a newline and two more
  // spaces, enough to tell indented text from compact text.
  EXPECT_EQ(text.substr(0, 8), "[\n  {\n  ");
  std::set<std::string> null_auth_urls;
  std::set<std::string> null_mcp_urls;
  for (const auto& e : all) {
    // The contains() test must come first: e is const, and nlohmann's const operator[] requires
    // the key to exist. It also keeps an absent key apart from one that is present and null.
    if (e["auth"].contains("authUrl") && e["auth"]["authUrl"].is_null()) null_auth_urls.insert(e["providerId"]);
    if (e.contains("mcpUrl") && e["mcpUrl"].is_null()) null_mcp_urls.insert(e["providerId"]);
    if (e["auth"]["authType"] == "none") {
      // Compares the whole object, so any additional key in a "none" auth block fails, even one
      // holding null. Key order plays no part in the comparison.
      EXPECT_EQ(e["auth"], json::parse(R"({"authType":"none","scopes":[]})"));
    }
    if (e["auth"]["authType"] != "none") {
      EXPECT_TRUE(e["auth"].contains("extraAuthParams")) << e["providerId"];
    }
    // These keys must be spelled out in every entry, including where the value is an empty list or
    // equals a default the parser would fill in.
    for (const char* key : {"transport", "envMappings", "tier", "isOfficial", "tags", "systemDependencies"}) {
      EXPECT_TRUE(e.contains(key)) << e["providerId"] << " " << key;
    }
  }
  EXPECT_EQ(null_auth_urls, (std::set<std::string>{"plaid", "stripe"}));
  EXPECT_EQ(null_mcp_urls, (std::set<std::string>{"plaid"}));
  // The google-workspace secret source stays empty until a deployment sets it.
  auto gw = std::find_if(all.begin(), all.end(), [](auto& e) { return e["providerId"] == "google-workspace"; });
  // Fatal because the iterator is dereferenced next, and the end iterator must not be.
  ASSERT_NE(gw, all.end());
  // JSON arrays compare in order, so both the three mappings and their sequence are fixed.
  EXPECT_EQ((*gw)["envMappings"],
            json::parse(R"([{"envVar":"GOOGLE_OAUTH_REFRESH_TOKEN","source":"refresh_token"},
                            {"envVar":"GOOGLE_OAUTH_CLIENT_ID","source":""},
                            {"envVar":"GOOGLE_OAUTH_CLIENT_SECRET","source":""}])"));
}

// A missing id is reported with its name and yields a default entry, so the caller's comparison
// fails as well but the test can carry on with the other rows. Returns a copy, independent of the
// list.
ProviderConfig entry_of(const std::vector<ProviderConfig>& all, const std::string& id) {
  auto it = std::find_if(all.begin(), all.end(), [&](auto& e) { return e.provider_id == id; });
  EXPECT_NE(it, all.end()) << id;
  return it == all.end() ? ProviderConfig{} : *it;
}

// Most rows are compared as whole objects, which means that a field not set here is asserted to
// hold its default. For plaid this covers the absent mcp_url, scopes and mappings. Vectors such as
// tags and scopes compare in order.
TEST(ProviderCatalogue, ExampleRowsFieldByField) {
  auto all = compiled_entries();
  using models::AuthType;
  using models::EnvMapping;
  using models::Transport;

  ProviderConfig gw;
  gw.provider_id = "google-workspace";
  gw.display_name = "Google Workspace";
  gw.description = "Gmail, Google Drive, Calendar, Sheets, Docs, Slides, Forms, Tasks, Contacts, and Chat — all in one.";
  gw.category = "productivity";
  gw.icon_slug = "google";
  gw.auth.auth_type = AuthType::OAuth2;
  gw.auth.auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  gw.auth.token_url = "https://oauth2.googleapis.com/token";
  gw.auth.scopes = {"https://www.googleapis.com/auth/gmail.modify", "https://www.googleapis.com/auth/drive",
                    "https://www.googleapis.com/auth/calendar", "https://www.googleapis.com/auth/spreadsheets"};
  gw.auth.redirect_uri = redirect_page();
  gw.auth.extra_auth_params = {{"access_type", "offline"}, {"prompt", "consent"}};
  gw.transport = Transport::Stdio;
  gw.pypi_package = "workspace-mcp";
  gw.env_mappings = {EnvMapping{"GOOGLE_OAUTH_REFRESH_TOKEN", "refresh_token"},
                     EnvMapping{"GOOGLE_OAUTH_CLIENT_ID", ""}, EnvMapping{"GOOGLE_OAUTH_CLIENT_SECRET", ""}};
  gw.tier = 1;
  gw.is_official = false;
  gw.tags = {"email", "google", "drive", "calendar", "sheets", "docs", "productivity"};
  EXPECT_EQ(entry_of(all, "google-workspace"), gw);

  ProviderConfig plaid;
  plaid.provider_id = "plaid";
  plaid.display_name = "Plaid";
  plaid.description =
      "Connect bank accounts, investment portfolios, and credit cards via Plaid. Bring your own Plaid API "
      "credentials — Plaid is not included and requires a free developer account.";
  plaid.category = "finance";
  plaid.icon_slug = "plaid";
  plaid.auth.auth_type = AuthType::ApiKey;
  plaid.transport = Transport::RemoteHttp;
  plaid.tier = 1;
  plaid.tags = {"banking", "finance", "accounts", "transactions", "balances", "investments"};
  plaid.setup_url = "https://dashboard.plaid.com/developers/keys";
  EXPECT_EQ(entry_of(all, "plaid"), plaid);

  // Checked field by field because the package is only required to be present; its name is left
  // open, which a whole-object comparison could not do.
  auto ms = entry_of(all, "microsoft");
  EXPECT_EQ(ms.display_name, "Microsoft 365");
  EXPECT_EQ(ms.description, "Access Outlook mail, Calendar, OneDrive, and Teams via Microsoft Graph.");
  EXPECT_EQ(ms.category, "productivity");
  EXPECT_EQ(ms.icon_slug, "microsoft");
  EXPECT_EQ(ms.auth.auth_type, AuthType::OAuth2);
  EXPECT_EQ(ms.auth.auth_url, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
  EXPECT_EQ(ms.auth.token_url, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  EXPECT_EQ(ms.auth.scopes, (std::vector<std::string>{"Mail.Read", "Calendar.ReadWrite", "Files.ReadWrite"}));
  EXPECT_EQ(ms.auth.redirect_uri, redirect_page());
  EXPECT_TRUE(ms.auth.extra_auth_params.empty());
  EXPECT_EQ(ms.transport, Transport::Stdio);
  EXPECT_TRUE(ms.npm_package.has_value());
  EXPECT_EQ(ms.env_mappings, (std::vector<EnvMapping>{{"MICROSOFT_CLIENT_ID", "vault:microsoft_client_id"},
                                                      {"MICROSOFT_CLIENT_SECRET", "vault:microsoft_client_secret"},
                                                      {"MICROSOFT_TENANT_ID", "vault:microsoft_tenant_id"}}));
  EXPECT_EQ(ms.tier, 2);
  EXPECT_FALSE(ms.is_official);
  EXPECT_EQ(ms.tags, (std::vector<std::string>{"outlook", "teams", "onedrive", "office"}));
  EXPECT_TRUE(ms.system_dependencies.empty());

  ProviderConfig git;
  git.provider_id = "mcp-git";
  git.display_name = "Git";
  git.description = "Read, search, and manipulate local Git repositories.";
  git.category = "development";
  git.icon_slug = "git";
  // Neither transport nor scopes is set for this row, so it also depends on the defaults of
  // ProviderConfig matching what the catalogue entry parses to.
  git.auth.auth_type = AuthType::None;
  git.pypi_package = "mcp-server-git";
  git.tier = 1;
  git.is_official = true;
  git.tags = {"git", "version-control", "local"};
  EXPECT_EQ(entry_of(all, "mcp-git"), git);

  ProviderConfig gh;
  gh.provider_id = "github";
  gh.display_name = "GitHub";
  gh.description = "Manage repos, issues, PRs, and code on GitHub.";
  gh.category = "development";
  gh.icon_slug = "github";
  gh.auth.auth_type = AuthType::OAuth2;
  gh.auth.auth_url = "https://github.com/login/oauth/authorize";
  gh.auth.token_url = "https://github.com/login/oauth/access_token";
  gh.auth.scopes = {"repo", "user"};
  gh.auth.redirect_uri = redirect_page();
  gh.transport = Transport::RemoteHttp;
  gh.mcp_url = "https://api.githubcopilot.com/mcp/";
  gh.env_mappings = {EnvMapping{"GITHUB_PERSONAL_ACCESS_TOKEN", "access_token"}};
  gh.tier = 1;
  gh.is_official = true;
  gh.tags = {"git", "code", "development"};
  gh.system_dependencies = {"git"};
  EXPECT_EQ(entry_of(all, "github"), gh);

  const std::pair<const char*, const char*> env_rows[] = {
      {"slack", "SLACK_BOT_TOKEN"}, {"notion", "NOTION_TOKEN"}};
  // Each of these entries has exactly one mapping, from the access token to its own variable; a
  // second mapping would make the vectors differ.
  for (auto [id, var] : env_rows) {
    EXPECT_EQ(entry_of(all, id).env_mappings, (std::vector<EnvMapping>{{var, "access_token"}})) << id;
  }
  // Shows both kinds of source in one entry: a "vault:" key for the bridge address and the access
  // token for the API key.
  EXPECT_EQ(entry_of(all, "philips-hue").env_mappings,
            (std::vector<EnvMapping>{{"HUE_BRIDGE_IP", "vault:hue_bridge_ip"}, {"HUE_API_KEY", "access_token"}}));
  EXPECT_EQ(entry_of(all, "spotify").env_mappings,
            (std::vector<EnvMapping>{{"SPOTIFY_CLIENT_ID", "vault:spotify_client_id"},
                                     {"SPOTIFY_CLIENT_SECRET", "vault:spotify_client_secret"},
                                     {"SPOTIFY_REDIRECT_URI", "vault:spotify_redirect_uri"}}));
  EXPECT_EQ(entry_of(all, "slack").auth.extra_auth_params,
            (std::map<std::string, std::string>{{"user_scope", "channels:read,chat:write,users:read,search:read"}}));
}

// A registry over a small compiled text and a user file in a temporary folder.
struct RegistryFixture {
  // Must stay declared before user_file, whose initializer calls dir.path(); members are
  // initialized in declaration order.
  TempDir dir;
  std::filesystem::path user_file = dir.path() / "mcp_providers.json";
  // Read when loaded() is called, so a test may replace it after constructing the fixture.
  std::string compiled;

  explicit RegistryFixture(std::string text) : compiled(std::move(text)) {}
  // Binary mode writes the text byte for byte, without newline translation. The temporary stream
  // closes at the end of the statement, so the content is complete before a registry loads it.
  // Until this is called there is no user file, which is itself a tested case.
  void user(const std::string& text) const { std::ofstream(user_file, std::ios::binary) << text; }
  // Constructs and loads in one step. Since load() writes the log lines, a LogCapture has to exist
  // before this call.
  std::unique_ptr<mcp::ProviderRegistry> loaded() const {
    auto r = std::make_unique<mcp::ProviderRegistry>(compiled, user_file);
    r->load();
    return r;
  }
};

// Builds a small entry that leaves out tier, transport and mappings, so the parser's defaults
// apply. The display name is "D " plus the id, for example "D slack", which tells a test entry
// from a real one. Any extra text goes in before the closing brace and must start with its own
// comma.
std::string entry_text(const std::string& id, const std::string& extra = "") {
  return R"({"providerId":")" + id + R"(","displayName":"D )" + id +
         R"(","description":"x","category":"c","iconSlug":"i","auth":{"authType":"none","scopes":[]})" + extra + "}";
}

std::string array_of(std::initializer_list<std::string> entries) {
  // The opening bracket gives a length of 1, so a greater length means an element is already there
  // and a comma is due. No entries gives "[]".
  std::string out = "[";
  for (const auto& e : entries) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

// Runs each kind of user file over the same three compiled entries. However damaged the file is,
// the compiled entries must survive, so the list does not drop below 3.
TEST(ProviderRegistry, UserFileMergeWithLogLines) {
  const std::string compiled =
      array_of({entry_text("google-workspace", R"(,"tier":1)"), entry_text("microsoft"), entry_text("slack")});
  // The expected lines hold "{path}" in place of the file name, which is known only once the
  // temporary folder exists. They leave out the line about the compiled catalogue, which is the
  // same in all cases.
  struct Case {
    const char* name;
    std::optional<std::string> user_text;  // none: no file
    std::vector<std::string> lines;
    std::size_t listed;
    std::string slack_display;
  };
  // The second element lacks its required fields while the first is good, so one entry is added
  // and 3 becomes 4. The message counts entries from 1, hence "entry 2".
  const std::string bad_element = array_of({entry_text("new-one"), R"({"providerId":"broken"})"});
  // In the truncated JSON case the text is 16 characters long, which is the column reported. In
  // the last case slack appears twice: the log counts the 3 entries read, the later one wins, and
  // the list holds 4, namely the three compiled ids plus new-one. The replaced length 7 is that of
  // "D slack".
  const Case cases[] = {
      {"no user file", std::nullopt, {"info [MCP] User registry not found at {path}"}, 3, "D slack"},
      {"empty array", "[]", {"info [MCP] Loaded 0 providers from user registry ({path})"}, 3, "D slack"},
      {"not an array",
       "{}",
       {"warning [MCP] The provider list {path} is damaged (it holds object, not a list of providers)",
        "info [MCP] Loaded 0 providers from user registry ({path})"},
       3,
       "D slack"},
      {"not JSON",
       "[{\"providerId\": ",
       {"warning [MCP] The provider list {path} is damaged (EOF while parsing a value at line 1 column 16); none of its providers could be read",
        "info [MCP] Loaded 0 providers from user registry ({path})"},
       3,
       "D slack"},
      // The user's good entries stay; the damaged one is named with its reason.
      {"one invalid element",
       bad_element,
       {"warning [MCP] The provider \"broken\" (entry 2) in {path} cannot be read (missing field `displayName`); it was left out",
        "info [MCP] Loaded 1 providers from user registry ({path})"},
       4,
       "D slack"},
      {"replaces and adds",
       array_of({entry_text("slack").replace(entry_text("slack").find("D slack"), 7, "First"),
                 entry_text("slack").replace(entry_text("slack").find("D slack"), 7, "Second"),
                 entry_text("new-one")}),
       {"info [MCP] Loaded 3 providers from user registry ({path})"}, 4, "Second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryFixture f(compiled);
    if (c.user_text) f.user(*c.user_text);
    LogCapture capture("kelo_lib::mcp::registry");
    auto r = f.loaded();
    std::vector<std::string> want{"info [MCP] Loaded 3 providers from embedded catalog"};
    // Taken by value because the placeholder is replaced in place and the case table is const.
    for (auto line : c.lines) {
      for (auto at = line.find("{path}"); at != std::string::npos; at = line.find("{path}")) {
        line.replace(at, 6, f.user_file.string());
      }
      want.push_back(line);
    }
    // Compares the complete log, so an extra line or a different order fails too.
    EXPECT_EQ(capture.trimmed_lines(), want);
    // What the log warned of is what the Connections page is told.
    std::vector<std::string> warned;
    for (const auto& line : want) {
      // The prefix "warning [MCP] " is 14 characters long; what remains is the bare message that
      // user_file_problems() must return, in the same order.
      if (line.starts_with("warning [MCP] ")) warned.push_back(line.substr(14));
    }
    EXPECT_EQ(r->user_file_problems(), warned);
    EXPECT_EQ(r->list().size(), c.listed);
    ASSERT_TRUE(r->get("slack"));
    EXPECT_EQ(r->get("slack")->display_name, c.slack_display);
  }
}

// Damage to the compiled text must not stop the load: it logs an error, counts 0 compiled entries,
// and goes on to the user file, from which plaid is then found.
TEST(ProviderRegistry, BrokenCompiledTextStillReadsTheUserFile) {
  RegistryFixture f("[{]");
  f.user(array_of({entry_text("plaid")}));
  LogCapture capture("kelo_lib::mcp::registry");
  auto r = f.loaded();
  auto lines = capture.trimmed_lines();
  // Fatal because the lines are indexed next. The exact parser wording after the colon is left
  // open, so only the start of the first line is compared.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("error [MCP] Failed to parse embedded provider catalog: ")) << lines[0];
  EXPECT_EQ(lines[1], "info [MCP] Loaded 0 providers from embedded catalog");
  EXPECT_TRUE(r->get("plaid").has_value());
}

// Fixes the lookup order of get(): an entry with exactly that id comes first, then the alias. Both
// steps are case sensitive, and an alias whose target is not in the list finds nothing instead of
// some other entry.
TEST(ProviderRegistry, AliasTable) {
  const std::string with_workspace = array_of({entry_text("google-workspace"), entry_text("microsoft")});
  struct Case {
    const char* name;
    std::string compiled;
    std::string user;
    const char* id;
    // No value means the lookup must come back empty.
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"alias to workspace", with_workspace, "[]", "gmail", "google-workspace"},
      {"every google alias", with_workspace, "[]", "google-contacts", "google-workspace"},
      {"outlook", with_workspace, "[]", "outlook", "microsoft"},
      {"microsoft-teams", with_workspace, "[]", "microsoft-teams", "microsoft"},
      {"exact id first", with_workspace, "[]", "google-workspace", "google-workspace"},
      {"case matters", with_workspace, "[]", "Gmail", std::nullopt},
      {"case matters for ids", with_workspace, "[]", "Google-Workspace", std::nullopt},
      {"unknown", with_workspace, "[]", "nothing-like-it", std::nullopt},
      {"user gmail wins over the alias", with_workspace, array_of({entry_text("gmail")}), "gmail", "gmail"},
      {"no workspace: alias finds nothing", array_of({entry_text("microsoft")}), "[]", "gmail", std::nullopt},
      {"no workspace: nor the id", array_of({entry_text("microsoft")}), "[]", "google-workspace", std::nullopt},
      {"empty catalogue", "[]", "[]", "google-workspace", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryFixture f(c.compiled);
    f.user(c.user);
    auto got = f.loaded()->get(c.id);
    EXPECT_EQ(got.has_value(), c.found.has_value());
    // The line above has already reported a found/not found mismatch; this guard keeps either
    // empty optional from being dereferenced.
    if (got && c.found) {
      EXPECT_EQ(got->provider_id, *c.found);
    }
  }
}

// A user entry takes the place of the compiled one entirely; fields are not merged. The compiled
// google-workspace has four scopes, three mappings and tier 1, and none of them may show through.
TEST(ProviderRegistry, UserEntryReplacesWhole) {
  RegistryFixture f("");
  f.compiled = std::string(mcp::embedded_provider_catalog());
  f.user(array_of({entry_text("google-workspace"), entry_text("my-own")}));
  auto r = f.loaded();
  // Looks up through the alias, showing that aliases lead to the user's replacement and not to the
  // compiled entry.
  auto gw = r->get("gmail");
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->display_name, "D google-workspace");
  EXPECT_TRUE(gw->auth.scopes.empty());
  EXPECT_TRUE(gw->env_mappings.empty());
  // The user entry names no tier, so this is the parser's default and not the 1 of the compiled
  // entry.
  EXPECT_EQ(gw->tier, 2);
  // Of the two user entries one replaces and one adds: 203 + 1.
  EXPECT_EQ(r->list().size(), 204u);
}

// Requires load() to make its result visible in one step: a reader may see the list before loading
// or the finished one, but nothing in between. No user file is written, so the finished list has
// the 203 compiled entries.
TEST(ProviderRegistry, ConcurrentReadersDuringLoad) {
  RegistryFixture f("");
  f.compiled = std::string(mcp::embedded_provider_catalog());
  mcp::ProviderRegistry r(f.compiled, f.user_file);
  // Holds the readers back until all are started, so that their reads are likely to overlap with
  // the load.
  std::atomic<bool> go{false};
  std::vector<std::thread> readers;
  std::atomic<int> partial{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 200; ++k) {
        auto n = r.list().size();
        // Bad sizes are counted in an atomic, as three threads may add at once, and judged on the
        // main thread after the joins.
        if (n != 0 && n != 203) ++partial;
        (void)r.get("gmail");
      }
    });
  }
  go = true;
  r.load();
  // All readers must be joined before the count is read and before the registry and flags they
  // capture by reference go out of scope.
  for (auto& t : readers) t.join();
  EXPECT_EQ(partial.load(), 0);
  EXPECT_EQ(r.list().size(), 203u);
}

}  // namespace
}  // namespace kelo::test
