// Kelo's judge plugin run by the pinned gateway's own plugin loader and
// hook runner (not a stand-in of them), against Kelo's real listener: what
// the plugin relies on of the gateway (the hooks' names, the fields of
// their events, the shape of the before-hook's answer as the gateway reads
// it) holds for the gateway Kelo runs.
#include "gateway_real/real_task_rig.hpp"

#include "agent/browser_judge.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "openclaw/config.hpp"
#include "openclaw/judge_plugin.hpp"
#include "openclaw/process.hpp"
#include "openclaw/restart.hpp"
#include "support/backend.hpp"
#include "support/async.hpp"
#include "support/raw_http.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Loads the plugin from the folder given with the gateway's loader, as the
// gateway does at its start, then calls the gateway's own before-hook path
// (`runBeforeToolCallHook`, which the agent's tools go through) and its
// after-hook runner, and prints what the gateway made of the answers. The
// gateway's functions are found by name in its bundle (its file names and
// export aliases change with each release).
constexpr const char* kContractScript = R"js(
import fs from "node:fs";
import path from "node:path";
const [dist, pluginDir, port, secret, token] = process.argv.slice(2);
let mod, names;
for (const f of fs.readdirSync(dist)) {
  if (!f.endsWith(".js")) continue;
  const text = fs.readFileSync(path.join(dist, f), "utf8");
  const exp = text.slice(text.lastIndexOf("export {"));
  if (!/\bloadOpenClawPlugins as \w+/.test(exp) || !/\brunBeforeToolCallHook as \w+/.test(exp) || !/\bgetGlobalHookRunner as \w+/.test(exp)) continue;
  names = Object.fromEntries([...exp.matchAll(/(\w+) as (\w+)/g)].map((m) => [m[1], m[2]]));
  mod = await import(path.join(dist, f));
  break;
}
if (!mod) { console.log(JSON.stringify({ error: "no loader in the gateway's bundle" })); process.exit(2); }
const config = {
  gateway: { auth: { token } },
  plugins: {
    enabled: true,
    allow: ["kelo-judge"],
    load: { paths: [pluginDir] },
    entries: { "kelo-judge": { enabled: true, config: { port: Number(port), secret, tools: ["browser"] } } },
    slots: { memory: "none" },
  },
};
const registry = mod[names.loadOpenClawPlugins]({ config, cache: false, workspaceDir: pluginDir });
const record = registry.plugins.find((p) => p.id === "kelo-judge") || {};
const hooks = mod[names.getGlobalHookRunner]();
const out = { status: record.status, error: record.error || "", before: hooks && hooks.hasHooks("before_tool_call"), after: hooks && hooks.hasHooks("after_tool_call") };
const open = { action: "open", url: "https://shop.example.com/" };
out.unknownRun = await mod[names.runBeforeToolCallHook]({ toolName: "browser", params: open, toolCallId: "c1", ctx: { runId: "r-unknown", sessionKey: "s" } });
out.otherTool = await mod[names.runBeforeToolCallHook]({ toolName: "nodes", params: {}, toolCallId: "c2", ctx: { runId: "r1", sessionKey: "s" } });
// The open's answer as the browser tool gives it (`jsonResult`), after it ran.
await hooks.runAfterToolCall(
  { toolName: "browser", params: open, runId: "r1", toolCallId: "c3", result: { content: [{ type: "text", text: "{}" }], details: { targetId: "T9", url: open.url } } },
  { toolName: "browser", sessionKey: "s", runId: "r1", toolCallId: "c3" });
console.log(JSON.stringify(out));
process.exit(0);
)js";

TEST(JudgePluginContract, TheGatewaysOwnHookRunnerCarriesItsCallsAndAnswers) {
  auto real = test::installed_real_gateway();
  if (!real) GTEST_SKIP() << "the agent gateway is not installed (bash scripts/setup.sh --peers)";
  Runtime rt(2, 1);
  auto judge = agent::BrowserJudge::start(rt.executor(), make_system_clock(rt.executor()));
  ASSERT_TRUE(judge) << judge.error();
  agent::BrowserJudgeHandles handles;
  handles.tabs = std::make_shared<agent::BrowserTabs>();
  handles.tabs->opening = {{"t1", "shop.example.com"}};
  handles.task_of_run = [](const std::string& run) -> std::optional<std::string> {
    if (run == "r1") return std::string("t1");
    return std::nullopt;
  };
  (*judge)->set_handles(handles);

  test::TempDir dir;
  const fs::path plugin = dir.path() / "kelo-judge";
  fs::create_directories(plugin);
  fs::permissions(plugin, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(plugin / "openclaw.plugin.json") << openclaw::judge_plugin_manifest();
  std::ofstream(plugin / "index.js") << openclaw::judge_plugin_source();
  std::ofstream(dir.path() / "contract.mjs") << kContractScript;
  const std::string token = "the-gateway-token";
  test::Subprocess node({real->first.string(), (dir.path() / "contract.mjs").string(), (real->second / "dist").string(),
                         plugin.string(), std::to_string((*judge)->port()), (*judge)->secret(), token},
                        test::current_env());
  auto out = node.read_stdout();  // first: a full pipe would hold the gateway's loop
  auto status = node.wait(120s);
  ASSERT_TRUE(status && *status == 0) << out;
  auto last = out.substr(out.rfind("\n{") == std::string::npos ? 0 : out.rfind("\n{") + 1);
  auto said = json::parse(last, nullptr, false);
  ASSERT_TRUE(said.is_object()) << out;

  EXPECT_EQ(said.value("status", ""), "loaded") << said.dump();
  EXPECT_TRUE(said.value("before", false)) << said.dump();
  EXPECT_TRUE(said.value("after", false)) << said.dump();
  // Kelo's refusal reaches the gateway as a block, with Kelo's reason.
  EXPECT_EQ(said["unknownRun"], (json{{"blocked", true}, {"reason", "the browser call belongs to no task of Kelo's, so it did not run"}}));
  // A tool Kelo does not judge is left to the gateway.
  EXPECT_EQ(said["otherTool"].value("blocked", true), false) << said.dump();
  // The open's answer named its tab: the task's own now.
  EXPECT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(handles.tabs->mutex);
        return handles.tabs->owner == std::map<std::string, std::string>{{"T9", "t1"}};
      },
      10s));
  // The plugin said at its load that it is there, in the gateway of that
  // token, in the version Kelo wrote; a gateway started since (another
  // token) has not been heard.
  auto cell = std::make_shared<openclaw::ProcessCell>(std::make_unique<openclaw::GatewayProcess>());
  auto unheard = [&](std::string running) {
    cell->process->token = std::move(running);
    return test::run_on_pool((*judge)->unheard(*cell), 1);
  };
  EXPECT_TRUE(test::eventually([&] { return unheard(token).empty(); }, 10s)) << unheard(token);
  EXPECT_EQ(unheard("a-restarted-gateway"), "Kelo has not heard from its judge in the gateway, so the browser is not offered");
  EXPECT_EQ(unheard(""), "Kelo has not heard from its judge in the gateway, so the browser is not offered");
  (*judge)->stop();
}

// The id Chromium gives the extension it loads unpacked from `folder`.
std::string unpacked_extension_id(const fs::path& folder) {
  const std::string digest = crypto::sha256(fs::absolute(folder).string());
  std::string id;
  for (std::size_t i = 0; i < 16; ++i) {
    auto byte = static_cast<unsigned char>(digest[i]);
    id += static_cast<char>('a' + (byte >> 4));
    id += static_cast<char>('a' + (byte & 15));
  }
  return id;
}

// A gateway that does not load Kelo's plugin (here its code is broken as
// the gateway starts, which the gateway only logs): Kelo never hears
// from its judge, so the extension is kept from the relay and the browser
// is not offered, and the Activity Log says why.
TEST(JudgePluginContract, WithoutThePluginTheBrowserIsNotOffered) {
  test::RealTaskRig rig;
  auto installed = test::installed_real_gateway();
  if (!installed) GTEST_SKIP() << "the agent gateway is not installed (bash scripts/setup.sh --peers)";
  test::TempDir dir;
  const fs::path runtime = dir.path() / "node";
  std::ofstream(runtime) << "#!/bin/sh\n"
                            "if [ -n \"${OPENCLAW_STATE_DIR:-}\" ] && [ -d \"$OPENCLAW_STATE_DIR/kelo-judge\" ]; then\n"
                            "  echo 'throw new Error(1);' > \"$OPENCLAW_STATE_DIR/kelo-judge/index.js\"\n"
                            "fi\n"
                            "exec \""
                         << installed->first.string() << "\" \"$@\"\n";
  ::chmod(runtime.c_str(), 0700);
  rig.runtime_instead = runtime;
  if (auto skip = rig.setup(); !skip.empty()) GTEST_SKIP() << skip;
  rig.model.http().set_handler([](const test::RecordedRequest&) { return test::Reply::text(500, "no model here"); });
  ASSERT_TRUE(rig.start()) << rig.backend->events().payloads("startup_failed").at(0).dump();

  auto guard = rig.backend->state()->browser_guard;
  ASSERT_TRUE(guard);
  const auto relay = "127.0.0.1:" + std::to_string(openclaw::relay_port_for(rig.backend->executor_port()));
  const auto origin = "chrome-extension://" + unpacked_extension_id(rig.backend->home() / ".kelo" / "chrome-extension");
  const std::string extension = "GET http://" + relay + "/extension HTTP/1.1\r\nHost: " + relay + "\r\nOrigin: " + origin +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  auto answer = test::raw_exchange(guard->port(), extension);
  EXPECT_EQ(test::status_of(answer), "HTTP/1.1 503 Service Unavailable") << answer;
  EXPECT_FALSE(guard->relay_reached());
  const std::string why = "Kelo has not heard from its judge in the gateway, so the browser is not offered";
  EXPECT_TRUE(test::eventually(
      [&] {
        auto log = rig.call("firewall_get_log", {{"limit", 50}});
        for (const auto& e : log.value.value("entries", json::array())) {
          if (e.value("source", "") == "browser" && e.value("domain", "") == "127.0.0.1" && !e.value("allowed", true) &&
              e.value("reason", "") == why) {
            return true;
          }
        }
        return false;
      },
      10s))
      << rig.call("firewall_get_log", {{"limit", 50}}).value.dump();
}

}  // namespace
}  // namespace kelo
