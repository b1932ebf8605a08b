#include "gateway_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kelo::test {
namespace {

using nlohmann::json;
const std::vector<std::string> kMailTools{"gmail.read", "gmail.search", "gmail.send"};

TEST(ProviderToolRegistration, ByProviderId) {
  struct Case {
    const char* name;
    std::vector<models::UserConnection> stored;
    const char* provider;
    std::optional<std::string> error;
    std::vector<std::string> tools;
    std::map<std::string, std::string> recorded;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"gmail through the alias, refresh token recorded twice",
       {stored_connection("gmail", "at", "rt-1")}, "gmail", std::nullopt, kMailTools,
       {{"gmail", "rt-1"}, {"google-workspace", "rt-1"}}, std::nullopt},
      {"workspace without a refresh token records nothing",
       {stored_connection("google-workspace", "at")}, "google-workspace", std::nullopt, kMailTools, {}, std::nullopt},
      {"google-mail: found by alias, but no built-in set",
       {stored_connection("google-mail", "at")}, "google-mail", std::nullopt, {}, {},
       "warning [MCP] MCP returned empty tool list for google-mail"},
      {"workspace looks under its own id only",
       {stored_connection("gmail", "at", "rt")}, "google-workspace", "Not connected: google-workspace", {}, {},
       std::nullopt},
      {"outlook records under both ids",
       {stored_connection("outlook", "at", "rt-o")}, "outlook", std::nullopt, {},
       {{"microsoft", "rt-o"}, {"outlook", "rt-o"}}, "warning [MCP] MCP returned empty tool list for outlook"},
      {"connected service without a set", {stored_connection("github", "at")}, "github", std::nullopt, {}, {},
       "warning [MCP] MCP returned empty tool list for github"},
      {"access token not UTF-8", {stored_connection("gmail", "\xff\xfe", "rt")}, "gmail", "invalid utf-8 sequence",
       {}, {}, std::nullopt},
      {"refresh token not UTF-8 is no error", {stored_connection("gmail", "at", "\xc3")}, "gmail", std::nullopt,
       kMailTools, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayFixture f;
    for (const auto& s : c.stored) f.store(s);
    LogCapture capture("kelo_lib::mcp::gateway");
    auto done = f.rt.run(mcp::register_provider_tools(c.provider, f.gateway));
    EXPECT_EQ(done.has_value(), !c.error);
    if (!done && c.error) {
      EXPECT_EQ(done.error(), *c.error);
    }
    EXPECT_EQ(f.tool_names(), c.tools);
    EXPECT_EQ(f.rt.run(f.gateway.workers->recorded()), c.recorded);
    if (c.warning) {
      EXPECT_TRUE(capture.contains(*c.warning));
    }
    // No character of a token reaches the log.
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.find("rt-"), std::string::npos) << line;
      EXPECT_EQ(line.find(" at"), std::string::npos) << line;
    }
  }
}

TEST(ProviderToolRegistration, LogLinesOfOneRegistration) {
  GatewayFixture f;
  f.store(stored_connection("gmail", "at", "rt"));
  LogCapture capture("kelo_lib::mcp::gateway");
  ASSERT_TRUE(f.rt.run(mcp::register_provider_tools("gmail", f.gateway)));
  EXPECT_EQ(capture.trimmed_lines(),
            (std::vector<std::string>{
                "info [MCP] register_provider_tools called for gmail",
                "info [MCP] Provider config: transport=Stdio, npm=None, mcp_url=None",
                "info [MCP] Access token found for gmail",
                "info [MCP] Discovery for gmail",
                "info [MCP] MCP returned empty tool list for builtin provider gmail, using REST fallback",
                "info [MCP] Registered 3 built-in Gmail REST API tools"}));
}

TEST(ProviderToolRegistration, UnknownProviderReadsNoVault) {
  GatewayFixture f;
  f.store(stored_connection("no-such-provider", "at"));
  f.cell->vault().lock();  // a vault read would answer "Vault is locked"
  LogCapture capture("kelo_lib::mcp::gateway");
  auto done = f.rt.run(mcp::register_provider_tools("no-such-provider", f.gateway));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Provider not found: no-such-provider");
  EXPECT_TRUE(capture.contains("error [MCP] Provider not found in registry: no-such-provider"));
  // A known provider does read it, and fails with the vault's own text.
  auto locked = f.rt.run(mcp::register_provider_tools("gmail", f.gateway));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Vault is locked");
}

TEST(ProviderToolRegistration, StartUpStep) {
  GatewayFixture f;
  f.store(stored_connection("gmail", "at", "rt"));
  f.store(stored_connection("slack", "at", std::nullopt, std::nullopt, false));
  f.store(stored_connection("zz-unknown", "at"));
  f.store(stored_connection("github", "\xff"));  // fails: its token is no text
  f.store(stored_connection("notion", "at"));
  LogCapture capture("kelo_lib::mcp::gateway");
  ASSERT_TRUE(f.rt.run(f.gateway.initialize()));
  std::vector<std::string> mcp_lines;
  for (const auto& l : capture.trimmed_lines()) {
    if (l.find("register_provider_tools called") != std::string::npos || l.find("Provider config") != std::string::npos ||
        l.find("Access token found") != std::string::npos || l.find("Discovery for") != std::string::npos ||
        l.find("empty tool list") != std::string::npos || l.find("Registered 3") != std::string::npos) {
      continue;  // the per-provider step's own lines
    }
    mcp_lines.push_back(l);
  }
  EXPECT_EQ(mcp_lines, (std::vector<std::string>{
                           "info [MCP] Initializing 5 active connection(s)",
                           "info [MCP]   - github (active=true)",
                           "info [MCP]   - gmail (active=true)",
                           "info [MCP]   - notion (active=true)",
                           "info [MCP]   - slack (active=false)",
                           "info [MCP]   - zz-unknown (active=true)",
                           "info [MCP] Registering tools for active connection: github",
                           "error [MCP] Failed to register tools for github: invalid utf-8 sequence",
                           "info [MCP] Registering tools for active connection: gmail",
                           "info [MCP] Successfully registered tools for gmail",
                           "info [MCP] Registering tools for active connection: notion",
                           "info [MCP] Successfully registered tools for notion",
                           "debug [MCP] Skipping non-MCP connection 'zz-unknown' (not an MCP provider)"}));
  EXPECT_EQ(f.tool_names(), (std::vector<std::string>{"gmail.read", "gmail.search", "gmail.send", "tools.list"}));
}

TEST(ProviderToolRegistration, StartUpWithNothingStoredOrALockedVault) {
  {
    GatewayFixture f;
    LogCapture capture("kelo_lib::mcp::gateway");
    ASSERT_TRUE(f.rt.run(f.gateway.initialize()));
    EXPECT_EQ(capture.trimmed_lines(), std::vector<std::string>{"info [MCP] Initializing 0 active connection(s)"});
    EXPECT_EQ(f.tool_names(), std::vector<std::string>{"tools.list"});
  }
  GatewayFixture f;
  f.store(stored_connection("gmail", "at"));
  f.cell->vault().lock();
  LogCapture capture("kelo_lib::mcp::gateway");
  auto done = f.rt.run(f.gateway.initialize());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Vault is locked");
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(f.tool_names(), std::vector<std::string>{"tools.list"});
}

}  // namespace
}  // namespace kelo::test
