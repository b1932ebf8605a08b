// The built-in desktop, vault and provider-call tools through the registry,
// and a screenshot through the gateway's tool-call dispatcher.
#include "agent/tool_dispatch.hpp"
#include "desktop/desktop_rig.hpp"
#include "desktop/png_reader.hpp"
#include "fakes/fake_gateway.hpp"
#include "openclaw/client.hpp"
#include "safety/lease.hpp"
#include "safety/sentinel.hpp"
#include "skills/builtin_tools.hpp"
#include "skills/registry.hpp"
#include "support/async.hpp"
#include "support/recording_sink.hpp"
#include "../vault/vault_fixture.hpp"

#include <boost/asio/use_future.hpp>

namespace kelo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Ties the desktop rig, a filled vault and the tool registry together, so that a tool runs as an
// agent would run it but without gateway, lease or consent.
struct ToolRig {
  ToolRig() {
    Vault v = folder.vault();
    if (!v.create("correct horse")) throw std::runtime_error("vault");
    (void)v.set("user_profile", json{{"name", "Ada"}, {"city", "Zürich"}});
    (void)v.set("user_info_extra", json{{"note", "prefers mornings"}});
    (void)v.set("llm_key_openai", "sk-secret");
    (void)v.set("security", json{{"passphrase", "hunter2"}});
    (void)v.set("", "nameless");
    // The vault is filled first and then moved into its cell; after this it is reached through
    // `vault`.
    vault = std::make_shared<VaultCell>(std::move(v));
    // The tools are given the cell that the desktop rig has now. A later desktop.use() or
    // fail_at() makes another cell that these tools were not built with.
    registry->registry = skills::build_skill_registry(desktop.cell, vault);
  }

  // Runs the tool to its end on the rig's runtime, so tests get the result or the error directly.
  Result<json> tool(const std::string& name, json args) {
    return desktop.run(skills::find_tool(*registry, name, std::move(args)));
  }

  // Members die in reverse order, so the registry and the vault cell are released before the
  // folder and the desktop they were built on.
  DesktopRig desktop;
  VaultFolder folder;
  std::shared_ptr<VaultCell> vault;
  std::shared_ptr<skills::SkillRegistryCell> registry = std::make_shared<skills::SkillRegistryCell>();
};

TEST(BuiltinTools, AllSixAreRegisteredWithTheirSchemas) {
  ToolRig rig;
  auto& r = rig.registry->registry;
  for (const char* name : {"desktop.screenshot", "desktop.screenshot_active", "desktop.click", "desktop.type_text",
                           "vault.read", "mcp.call_tool"}) {
    EXPECT_TRUE(r.has_tool(name)) << name;
  }
  // Whole schemas are compared, so an added property or a changed default fails here as well as a
  // missing one.
  EXPECT_EQ(r.tool_parameters("desktop.click"),
            (json{{"type", "object"},
                  {"properties",
                   {{"x", {{"type", "integer"}}},
                    {"y", {{"type", "integer"}}},
                    {"button", {{"type", "string"}, {"enum", {"left", "right", "middle"}}, {"default", "left"}}}}},
                  {"required", {"x", "y"}}}));
  EXPECT_EQ(r.tool_parameters("desktop.screenshot"),
            (json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}}));
}

// Arguments that are missing or of another type take the defaults.
TEST(BuiltinTools, ClickReadsItsArgumentsLeniently) {
  ToolRig rig;
  rig.desktop.client.window(0, 0, 1920, 1080, 0x202020);
  struct Case {
    json args;
    int x, y;
    unsigned button;
  };
  // 100.0 is a floating-point number, not an integer, so x becomes 0; the text "7" does the same
  // to y. (1 << 32) + 12 keeps its low 32 bits, 12. "RIGHT" differs in case from "right" and 3 is
  // no text, so both mean the left button. Null arguments count as empty ones.
  const Case cases[] = {
      {{{"x", 100.0}, {"y", 50}}, 0, 50, 1},
      {json::object(), 0, 0, 1},
      {nullptr, 0, 0, 1},
      {{{"x", 30}, {"y", 40}, {"button", "RIGHT"}}, 30, 40, 1},
      {{{"x", 30}, {"y", 40}, {"button", "middle"}}, 30, 40, 2},
      {{{"x", 30}, {"y", 40}, {"button", 3}}, 30, 40, 1},
      {{{"x", (1LL << 32) + 12}, {"y", "7"}}, 12, 0, 1},
  };
  for (const auto& c : cases) {
    // Somewhere else first, so that each case shows its own move.
    ASSERT_TRUE(rig.tool("desktop.click", {{"x", 500}, {"y", 500}}));
    // Drops the two events of the click at 500, 500, so that exactly two remain for the case
    // itself.
    rig.desktop.client.clear_events();
    auto r = rig.tool("desktop.click", c.args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (json{{"ok", true}}));
    auto ev = rig.desktop.client.events();
    ASSERT_EQ(ev.size(), 2u) << c.args.dump();
    EXPECT_EQ(ev[0].x, c.x) << c.args.dump();
    EXPECT_EQ(ev[0].y, c.y) << c.args.dump();
    EXPECT_EQ(ev[0].detail, c.button) << c.args.dump();
  }
}

TEST(BuiltinTools, TypeTextAndScreenshots) {
  ToolRig rig;
  // The window spans x 40 to 239 and y 30 to 129, so the pixel checked at 50, 40 lies inside it.
  auto w = rig.desktop.client.window(40, 30, 200, 100, 0x884422);
  rig.desktop.client.focus(w);
  EXPECT_EQ(*rig.tool("desktop.type_text", {{"text", "hi"}}), (json{{"ok", true}}));
  // Without a text nothing is typed and the tool still succeeds, which is why the client has seen
  // no more than "hi".
  EXPECT_EQ(*rig.tool("desktop.type_text", json::object()), (json{{"ok", true}}));
  EXPECT_EQ(rig.desktop.client.typed_text(), "hi");
  auto full = rig.tool("desktop.screenshot", json::object());
  ASSERT_TRUE(full) << full.error();
  auto img = decode_png_base64(full->at("image_base64").get<std::string>());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1920u);
  EXPECT_EQ(rgb_at(*img, 50, 40), 0x884422u);
  auto active = rig.tool("desktop.screenshot_active", json::object());
  ASSERT_TRUE(active) << active.error();
  img = decode_png_base64(active->at("image_base64").get<std::string>());
  ASSERT_TRUE(img);
  // The active screenshot has the size of the focused window, not that of the screen.
  EXPECT_EQ(img->width, 200u);
  EXPECT_EQ(img->height, 100u);
}

// Only what the user keeps for the agent is readable; everything else is
// refused before the vault is touched.
TEST(BuiltinTools, VaultReadGivesOnlyTheProfile) {
  ToolRig rig;
  const std::string refused = "Vault entry not available to tools: ";
  struct Case {
    json args;
    bool ok;
    json answer;  // the value, or the error text
  };
  // A dot reaches into an entry: "user_profile.city" gives the city alone, and a member that does
  // not exist gives null rather than an error. "user_profiles" is refused although it begins with
  // an allowed name, so a plain prefix test would not do. A missing key or one that is no text is
  // refused with nothing after the colon.
  const Case cases[] = {
      {{{"key", "user_profile"}}, true, {{"name", "Ada"}, {"city", "Zürich"}}},
      {{{"key", "user_profile.city"}}, true, "Zürich"},
      {{{"key", "user_info_extra.note"}}, true, "prefers mornings"},
      {{{"key", "user_profile.missing"}}, true, nullptr},
      {{{"key", "llm_key_openai"}}, false, refused + "llm_key_openai"},
      {{{"key", "security.passphrase"}}, false, refused + "security.passphrase"},
      {{{"key", "user_profiles"}}, false, refused + "user_profiles"},
      {{{"key", "mcp.plaid"}}, false, refused + "mcp.plaid"},
      {{{"key", ""}}, false, refused},
      {json::object(), false, refused},
      {{{"key", 5}}, false, refused},
  };
  for (const auto& c : cases) {
    auto r = rig.tool("vault.read", c.args);
    ASSERT_EQ(bool(r), c.ok) << c.args.dump();
    if (c.ok) {
      EXPECT_EQ(*r, (json{{"value", c.answer}})) << c.args.dump();
    } else {
      EXPECT_EQ(r.error(), c.answer.get<std::string>()) << c.args.dump();
    }
  }
  // Locking comes last because the cases above need an open vault. An allowed name now passes the
  // name check and fails with the vault's own error.
  rig.vault->vault().lock();
  auto locked = rig.tool("vault.read", {{"key", "user_profile"}});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Vault error: Vault is locked");
}

TEST(BuiltinTools, ProviderCallsAreNotForwarded) {
  ToolRig rig;
  // The refusal is the same with empty arguments and with complete ones.
  for (json args : {json::object(), json{{"provider_id", "plaid"}, {"tool_name", "plaid.accounts"}, {"args", json::object()}}}) {
    auto r = rig.tool("mcp.call_tool", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "mcp.call_tool cannot forward calls: call the provider's tool by its own name");
  }
}

// The gateway asks the node for the tools: the lease decides first, and a
// screenshot's base64 passes the output redaction unchanged.
TEST(BuiltinTools, ThroughTheGatewaysToolCalls) {
  ToolRig rig;
  auto& rt = rig.desktop.rt;
  FakeGateway fake;
  auto clock = rig.desktop.clock;
  auto node = rt.run(openclaw::OpenClawClient::connect(fake.connect_options(clock, "node")));
  ASSERT_TRUE(node) << node.error();
  // The three tools called under the lease are set to Observe, as nobody in this test answers a
  // consent request.
  models::PolicyConfig policy;
  policy.consent_overrides["desktop.screenshot"] = models::ConsentMode::Observe;
  policy.consent_overrides["desktop.screenshot_active"] = models::ConsentMode::Observe;
  policy.consent_overrides["fake.shot"] = models::ConsentMode::Observe;
  auto sentinel = std::make_shared<safety::SentinelCell>(safety::Sentinel(policy, clock));
  auto leases = std::make_shared<safety::LeaseCell>(clock);
  // vault.read is left out of the scope, which is what the first call checks. The task name must
  // match the task_id sent by invoke below.
  leases->leases.issue_lease("task-1", {"desktop.screenshot", "desktop.screenshot_active", "fake.shot"}, {},
                             safety::kLeaseTtlSecs);
  // Base64 that the secret rules take for a key: "token", then 40 letters
  // between two slashes.
  const std::string forty = "AAAAbcdefghijklmnopqrstuvwxyzABCDEFGHIJK";
  // 31 + 6 + 40 + 7 makes 84 characters, a multiple of four, so the text keeps the shape of padded
  // base64 while holding "token" and the 40 letters.
  const std::string tricky = std::string(31, 'A') + "token/" + forty + "/AAAA==";
  // The desktop's own screenshot tool, answering those letters; and another
  // tool answering the same member, which is text like any other.
  for (const char* name : {"desktop.screenshot_active", "fake.shot"}) {
    rig.registry->registry.register_tool(skills::RegisteredTool{
        name, "test", json::object(), skills::make_handler([tricky, forty](json) -> Task<Result<json>> {
          co_return json{{"image_base64", tricky}, {"note", "token " + forty}};
        })});
  }
  auto app = std::make_shared<RecordingSink>();
  auto waiters = std::make_shared<ConsentWaiters>();
  auto gate = std::make_shared<Semaphore>(1, 1);
  DispatchHandles h{*node, rig.registry, sentinel, leases, app, waiters, gate, clock};
  // The dispatcher runs on the runtime's executor while the test thread sends calls and polls for
  // results; the future tells when it has ended.
  auto done = asio::co_spawn(rt.rt.executor(), dispatch_tool_calls(h), asio::use_future);

  auto invoke = [&fake](const std::string& id, const std::string& command) {
    json cmd{{"cmd", "invoke"}, {"id", id}, {"command", command}, {"params", json::object()}, {"count", 1},
             {"task_id", "task-1"}};
    // One receiver means that the node is connected and got the call. A failure leaves just this
    // lambda, and the test then fails in result_for.
    ASSERT_EQ(fake.send(cmd)["sent_to"], 1);
  };
  // Polls the gateway's recorded results until one has this id, so the order of answers does not
  // matter. On a timeout it records a failure and returns null, which the checks that follow
  // report as a mismatch.
  auto result_for = [&fake](const std::string& id) {
    json found;
    EXPECT_TRUE(eventually([&] {
      const json results = fake.control().state()["invoke_results"];
      for (const auto& r : results) {
        if (r["id"] == id) {
          found = r;
          return true;
        }
      }
      return false;
    }));
    return found;
  };
  // The lease rejects this call, and the same message appears both in the error and in the
  // payload.
  invoke("v1", "vault.read");
  EXPECT_EQ(result_for("v1"),
            (json{{"error", {{"code", "LEASE_REJECTED"}, {"message", "Lease rejected: tool 'vault.read' not in lease scope"}}},
                  {"id", "v1"},
                  {"ok", false},
                  {"payload", {{"error", "Lease rejected: tool 'vault.read' not in lease scope"}}}}));
  invoke("s1", "desktop.screenshot_active");
  auto shot = result_for("s1");
  EXPECT_EQ(shot["ok"], true) << shot.dump();
  EXPECT_EQ(shot["payload"]["image_base64"], tricky);
  // Only the image is set aside: the same letters elsewhere are still masked.
  EXPECT_EQ(shot["payload"]["note"], "token [REDACTED]") << shot.dump();
  invoke("f1", "fake.shot");
  auto other = result_for("f1");
  EXPECT_EQ(other["ok"], true) << other.dump();
  // The member name alone gives no exemption: the same letters from a tool other than the
  // desktop's are masked.
  EXPECT_NE(other["payload"]["image_base64"].get<std::string>().find("[REDACTED]"), std::string::npos) << other.dump();
  // The window must be on the screen before the call, since the screenshot is real and its colour
  // is checked.
  rig.desktop.client.window(0, 0, 1920, 1080, 0x123456);
  invoke("s2", "desktop.screenshot");
  auto real = result_for("s2");
  // The dump is cut to 200 characters because the answer holds a whole screenshot as text.
  ASSERT_EQ(real["ok"], true) << real.dump().substr(0, 200);
  auto img = decode_png_base64(real["payload"]["image_base64"].get<std::string>());
  ASSERT_TRUE(img);
  EXPECT_EQ(rgb_at(*img, 7, 7), 0x123456u);

  (*node)->close_invoke_requests();
  // Closing the requests lets the dispatcher finish. It gets up to ten seconds of real time to do
  // so before the gateway and the rig it uses are destroyed.
  done.wait_for(10s);
}

}  // namespace
}  // namespace kelo::test
