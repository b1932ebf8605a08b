#pragma once
// The connection commands as the front end calls them, on a real vault file,
// a small catalogue of the test's own (its remote provider pointing at the
// loopback provider fake), the manual clock, a sentinel, a recording event
// sink and a stand-in for the agent runner's resumption.
#include "commands/registry.hpp"
#include "core/state_registry.hpp"
#include "fakes/provider_mcp.hpp"
#include "gateway_fixture.hpp"
#include "mcp/task_resumer.hpp"
#include "safety/sentinel.hpp"
#include "support/command_answer.hpp"
#include "support/recording_sink.hpp"

#include <map>

namespace kelo::test {

// A catalogue entry with what every entry needs; `extra` members replace them.
inline nlohmann::json provider_entry(const std::string& id, const std::string& name, nlohmann::json extra = {}) {
  nlohmann::json e{{"providerId", id},
                   {"displayName", name},
                   {"description", name + " tools"},
                   {"category", "productivity"},
                   {"iconSlug", id},
                   {"auth", {{"authType", "none"}, {"scopes", nlohmann::json::array()}}}};
  if (extra.is_object()) {
    for (auto& [k, v] : extra.items()) e[k] = v;
  }
  return e;
}

// Remembers which providers it was asked about and answers the task ids
// scripted for each, announcing them as the runner would.
class FakeResumer : public mcp::TaskResumer {
 public:
  std::map<std::string, std::vector<std::string>> waiting;
  std::vector<std::string> asked;
  Task<void> resume(std::string dependency, Announce announce) override {
    asked.push_back(dependency);
    auto it = waiting.find(dependency);
    std::vector<std::string> ids = it == waiting.end() ? std::vector<std::string>{} : it->second;
    announce(ids);
    co_return;
  }
};

struct ConnectionsRig : GatewayFixture {
  HttpServer server;
  std::shared_ptr<ProviderMcp> mcp = std::make_shared<ProviderMcp>();
  std::string catalogue;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeResumer> resumer = std::make_shared<FakeResumer>();
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::unique_ptr<Dispatcher> d;

  // `entries` may name the fake's endpoint as "MCP" in `mcpUrl` and `authUrl`.
  explicit ConnectionsRig(nlohmann::json entries) {
    add_mcp_routes(server, mcp);
    for (auto& e : entries) {
      if (e.value("mcpUrl", "") == "MCP") e["mcpUrl"] = mcp->url(server);
      if (e["auth"].value("authUrl", "") == "MCP") e["auth"]["authUrl"] = mcp->url(server);
    }
    catalogue = entries.dump();
    gateway.providers = std::make_shared<mcp::ProviderRegistry>(catalogue, user_file);
    gateway.providers->load();
    safety::PolicyConfig policy;
    policy.consent_overrides = {{"notion.search", models::ConsentMode::Observe},
                                {"a.b.c", models::ConsentMode::Observe},
                                {"notion", models::ConsentMode::Observe},
                                {"gmail.search", models::ConsentMode::Observe},
                                {"ghost.search", models::ConsentMode::Observe},
                                {"notion.blocked", models::ConsentMode::Observe}};
    policy.velocity_overrides = {{"notion.blocked", 0}};
    gateway.sentinel = std::make_shared<safety::SentinelCell>(safety::Sentinel(policy, clock));
    context->blocking = &rt.rt.blocking_pool();
    context->icon_origin = "https://icons.test";
    auto shared = std::make_shared<mcp::ToolGateway>(gateway);
    states->manage<mcp::ToolGateway>(shared);
    states->manage<TokenVault>(tokens);
    states->manage<mcp::ProviderRegistry>(gateway.providers);
    states->manage<EventSink>(sink);
    states->manage<mcp::TaskResumer>(resumer);
    d = std::make_unique<Dispatcher>(rt.rt.executor(), states);
    commands::register_mcp_commands(*d);
  }

  // A remote provider's connection as Kelo makes it: for the fake's address.
  models::UserConnection made_for_server(models::UserConnection c) const {
    c.mcp_url = mcp->url(server);
    return c;
  }

  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return call_command(*d, name, std::move(args));
  }
  // A tool in the registry under `name`, with `definition` as its schema.
  void register_tool(const std::string& name, nlohmann::json definition = nlohmann::json::object()) {
    skills::RegisteredTool t;
    t.name = name;
    t.provider_id = name.substr(0, name.find('.'));
    t.input_schema = std::move(definition);
    t.handler = skills::make_handler([](nlohmann::json) -> Task<Result<nlohmann::json>> { co_return nlohmann::json{}; });
    rt.run([](std::shared_ptr<skills::SkillRegistryCell> s, skills::RegisteredTool t) -> Task<void> {
      auto guard = co_await s->mutex.lock();
      s->registry.register_tool(std::move(t));
    }(gateway.skills, std::move(t)));
  }
};

}  // namespace kelo::test
