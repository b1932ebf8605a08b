// The page's calls without a window: the capability check, application
// commands through the dispatcher, plug-in operations, the file-system scope
// and events, observed as the script the shell would evaluate in the page.
#include "core/dispatcher.hpp"
#include "platform/bridge.hpp"
#include "platform_support.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

using namespace kelo;
using nlohmann::json;

namespace {

TEST(Capabilities, ResolvedTableHasEveryGrantOnce) {
  auto caps = Capabilities::application();
  EXPECT_EQ(caps.key_count(), 115u);
  EXPECT_EQ(caps.grant_count(), 119u);  // the event operations are granted twice
}

TEST(Capabilities, CheckTable) {
  auto caps = Capabilities::application();
  CallOrigin main;
  CallOrigin other_window{"settings", "settings", true};
  CallOrigin remote_page{"main", "main", false};
  struct Case {
    const char* key;
    const CallOrigin* origin;
    bool allowed;
  } cases[] = {
      {"plugin:event|listen", &main, true},
      {"plugin:event|unlisten", &main, true},
      {"plugin:dialog|open", &main, true},
      {"plugin:fs|read_file", &main, true},
      {"plugin:fs|read_text_file", &main, true},
      {"plugin:shell|open", &main, true},
      {"plugin:os|platform", &main, true},
      {"plugin:deep-link|get_current", &main, true},
      {"plugin:updater|check", &main, true},
      {"plugin:fs|scope-app-index", &main, true},
      {"plugin:window|set_title", &main, false},
      {"plugin:window|close", &main, false},
      {"plugin:fs|write_file", &main, false},
      {"plugin:fs|remove", &main, false},
      {"plugin:shell|execute", &main, false},
      {"plugin:shell|spawn", &main, false},
      {"plugin:deep-link|register", &main, false},
      {"plugin:os|hostname", &main, false},
      {"plugin:webview|create_webview", &main, false},
      {"plugin:fs|read_file ", &main, false},
      {"plugin:FS|read_file", &main, false},
      {"plugin:event|listen", &other_window, false},
      {"plugin:event|listen", &remote_page, false},
      {"is_backend_ready", &main, true},  // application commands are never looked up
      {"no_such_command", &remote_page, true},
  };
  for (const auto& c : cases) {
    auto st = caps.check(c.key, *c.origin);
    EXPECT_EQ(bool(st), c.allowed) << c.key << " from " << c.origin->window;
    if (!c.allowed) {
      EXPECT_EQ(st.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(Capabilities, WindowPatternsAreGlobs) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {{"main", "main", true},  {"main", "main2", false}, {"m*", "main", true},  {"*", "", true},
               {"ma?n", "main", true},  {"ma?n", "man", false},   {"*n", "main", true},  {"a*b*c", "aXbYc", true},
               {"a*b*c", "aXbY", false}, {"", "main", false}};
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

// A user at the open dialog: each pick answers with the next scripted choice.
class ScriptedPicker final : public FilePicker {
 public:
  std::deque<std::optional<std::vector<std::string>>> choices;
  std::vector<Options> asked;
  void pick(const Options& o, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    asked.push_back(o);
    auto c = choices.front();
    choices.pop_front();
    done(c);
  }
};

class RecordingOpener final : public LinkOpener {
 public:
  std::vector<std::string> opened;
  Status open(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : runtime_(2, 1) {
    dispatcher_ = std::make_shared<Dispatcher>(runtime_.executor(), shell_.states_handle());
    dispatcher_->add_inline("is_backend_ready", [] { return json(false); });
    dispatcher_->add("echo", {"text"}, [](std::string v) -> Task<Result<json>> { co_return json(v); });
    shell_.set_command_handler([d = dispatcher_](CommandCall& c) { return d->dispatch(c); });
    Bridge::Deps deps;
    deps.context = std::make_shared<const AppContext>(build_app_context());
    deps.shell = &shell_;
    deps.sink = [this](std::string s) {
      std::lock_guard lk(m_);
      scripts_.push_back(std::move(s));
      cv_.notify_all();
    };
    deps.picker = &picker_;
    deps.opener = &opener_;
    deps.launch_args = {"/usr/bin/kelo", "kelo://checkout/first"};
    bridge_ = std::make_unique<Bridge>(std::move(deps));
  }

  // Sends one call and waits for the script that answers it.
  std::string call(const std::string& cmd, json args = json::object(), CallOrigin origin = {}) {
    std::size_t before;
    {
      std::lock_guard lk(m_);
      before = scripts_.size();
    }
    bridge_->on_message(json{{"id", ++id_}, {"cmd", cmd}, {"args", args}}.dump(), origin);
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return scripts_.size() > before; });
    return scripts_.size() > before ? without_id(scripts_.back()) : "(no answer)";
  }
  std::string answer(bool ok, const json& v) const { return without_id(Bridge::answer_script(0, ok, v)); }
  // "...__answer(7,true,1)" -> "true,1)": the id is the page's business.
  static std::string without_id(const std::string& s) {
    auto p = s.find("__answer(");
    if (p == std::string::npos) return s;
    auto comma = s.find(',', p);
    return s.substr(comma + 1);
  }
  std::size_t script_count() {
    std::lock_guard lk(m_);
    return scripts_.size();
  }

  test::RecordingShell shell_;
  Runtime runtime_;
  std::shared_ptr<Dispatcher> dispatcher_;
  ScriptedPicker picker_;
  RecordingOpener opener_;
  std::unique_ptr<Bridge> bridge_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> scripts_;
  int id_ = 0;
};

TEST_F(BridgeTest, ApplicationCommandsReachTheDispatcherAndAnswerThePage) {
  EXPECT_EQ(call("is_backend_ready"), answer(true, false));
  EXPECT_EQ(call("echo", {{"text", "hi \u2028 </script>"}}), answer(true, "hi \u2028 </script>"));
  EXPECT_EQ(call("echo", json::object()),
            answer(false, "invalid args `text` for command `echo`: command echo missing required key text"));
  EXPECT_EQ(call("Is_Backend_Ready"), answer(false, "Command Is_Backend_Ready not found"));
  EXPECT_EQ(call("plugin:window|set_title", {{"value", "x"}}),
            answer(false, "Command plugin:window|set_title not allowed by ACL"));
  EXPECT_EQ(call("plugin:fs|write_file", {{"path", "/tmp/x"}}),
            answer(false, "Command plugin:fs|write_file not allowed by ACL"));
  EXPECT_EQ(call("plugin:os|platform", json::object(), CallOrigin{"main", "main", false}),
            answer(false, "Command plugin:os|platform not allowed by ACL"));
  // Granted but without anything behind it in this shell.
  EXPECT_EQ(call("plugin:menu|new"), answer(false, "Command plugin:menu|new not found"));
  EXPECT_EQ(call("plugin:os|platform"), answer(true, "linux"));
  EXPECT_EQ(call("plugin:app|version"), answer(true, "1.0.25"));
  EXPECT_EQ(call("plugin:deep-link|get_current"), answer(true, json::array({"kelo://checkout/first"})));
}

TEST_F(BridgeTest, AnswersAreSafeToPasteIntoScript) {
  auto s = call("echo", {{"text", "a\u2028b</script><script>alert(1)//"}});
  for (unsigned char c : s) EXPECT_LT(c, 0x80) << "non-ASCII byte in the script";
  EXPECT_NE(s.find("\\u2028"), std::string::npos);
}

TEST_F(BridgeTest, MalformedMessagesAreDropped) {
  for (const char* m : {"", "not json", "[1,2]", "{\"cmd\":\"is_backend_ready\"}", "{\"id\":1,\"cmd\":5}"})
    bridge_->on_message(m, {});
  EXPECT_EQ(script_count(), 0u);
}

TEST_F(BridgeTest, EventsReachListenersOnlyWhileSubscribed) {
  bridge_->emit("backend_ready", nullptr);
  EXPECT_EQ(script_count(), 0u) << "nobody listens yet";
  auto listened = call("plugin:event|listen", {{"event", "backend_ready"}});
  ASSERT_EQ(listened, answer(true, 1));
  bridge_->emit("backend_ready", nullptr);
  bridge_->emit("other", {{"x", 1}});
  ASSERT_EQ(script_count(), 2u);
  EXPECT_EQ(scripts_.back(), Bridge::event_script("backend_ready", nullptr));
  // The page's own emit reaches the same listeners.
  call("plugin:event|emit", {{"event", "backend_ready"}, {"payload", {{"from", "page"}}}});
  EXPECT_EQ(scripts_[scripts_.size() - 2], Bridge::event_script("backend_ready", {{"from", "page"}}));
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "backend_ready"}, {"eventId", 1}}), answer(true, nullptr));
  auto n = script_count();
  bridge_->emit("backend_ready", nullptr);
  EXPECT_EQ(script_count(), n);
}

TEST_F(BridgeTest, FilesBecomeReadableOnlyOncePicked) {
  test::TempDir tmp;
  auto data = tmp.path() / "data";
  std::filesystem::create_directories(data / "picked_dir");
  auto secret = data / "vault.json";
  auto picked = tmp.path() / "notes.txt";
  std::ofstream(secret) << "secret";
  std::ofstream(picked) << "h\xC3\xA9";
  std::ofstream(data / "picked_dir" / "inside.txt") << "in";
  std::filesystem::create_symlink(secret, data / "picked_dir" / "link");
  auto forbidden = [&](const std::filesystem::path& p) { return answer(false, "forbidden path: " + p.string()); };

  // Before any pick: nothing at all.
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", picked.string()}}), forbidden(picked));
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", secret.string()}}), forbidden(secret));

  picker_.choices = {std::vector<std::string>{picked.string()}, std::nullopt,
                     std::vector<std::string>{(data / "picked_dir").string()}};
  json options = {{"title", "Pick"}, {"multiple", false}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}};
  EXPECT_EQ(call("plugin:dialog|open", {{"options", options}}), answer(true, picked.string()));
  ASSERT_EQ(picker_.asked.size(), 1u);
  EXPECT_EQ(picker_.asked[0].title, "Pick");
  EXPECT_EQ(picker_.asked[0].filters.at(0).second, std::vector<std::string>{"txt"});
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", picked.string()}}), answer(true, json::array({'h', 0xC3, 0xA9})));
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", picked.string()}}), answer(true, "h\xC3\xA9"));
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", secret.string()}}), forbidden(secret)) << "still not picked";

  EXPECT_EQ(call("plugin:dialog|open", {{"multiple", true}}), answer(true, nullptr)) << "cancelled";
  EXPECT_EQ(call("plugin:dialog|open", {{"directory", true}, {"multiple", true}}),  // bare members
            answer(true, json::array({(data / "picked_dir").string()})));
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", (data / "picked_dir" / "inside.txt").string()}}),
            answer(true, "in"));
  // Leaving the picked folder by ".." or by a link inside it stays forbidden.
  auto dotdot = data / "picked_dir" / ".." / "vault.json";
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", dotdot.string()}}), forbidden(dotdot));
  auto link = data / "picked_dir" / "link";
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", link.string()}}), forbidden(link));
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", 5}}),
            answer(false, "invalid args `path` for command `plugin:fs|read_file`: expected a string"));
}

TEST_F(BridgeTest, OnlyWebAndMailLinksAreOpened) {
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://kelo.ai/pricing", true}, {"http://localhost:3000", true}, {"mailto:team@kelo.ai", true},
      {"tel:123", true},                 {"file:///etc/passwd", false},  {"javascript:alert(1)", false},
      {"kelo://checkout/x", false},      {"https://", false},            {"https://a b", false},
      {"/usr/bin/xterm", false},
  };
  for (const auto& c : cases) {
    opener_.opened.clear();
    auto s = call("plugin:shell|open", {{"path", c.url}});
    EXPECT_EQ(opener_.opened.size(), c.opened ? 1u : 0u) << c.url;
    EXPECT_EQ(s, c.opened ? answer(true, nullptr) : answer(false, "the link is not allowed to be opened")) << c.url;
  }
}

}  // namespace
