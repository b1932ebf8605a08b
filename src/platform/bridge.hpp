#pragma once
// The page's road into the back end, without any window code: messages from
// the page pass the capability check, plug-in operations are answered here,
// application commands go to the shell's command handler. Answers and events
// leave as script text for the shell to evaluate in the page.
#include "core/dispatcher.hpp"
#include "platform/app_context.hpp"
#include "platform/capabilities.hpp"
#include "platform/page_settings.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo {

class Shell;

// The open-file dialog. `done` gets the chosen paths, or nothing when the
// user cancels. Called and answered on the UI thread.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  struct Options {
    std::string title;
    bool multiple = false;
    bool directory = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
  };
  virtual void pick(const Options& options, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
};

// Hands a link to the desktop's default handler.
class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual Status open(const std::string& url) = 0;
};

// Only web and mail links leave the window: anything else (file:, a local
// program, a custom scheme) could make a page start something on the machine.
bool is_openable_link(std::string_view url);

class Bridge {
 public:
  using ScriptSink = std::function<void(std::string script)>;
  struct Deps {
    std::shared_ptr<const AppContext> context;
    Shell* shell = nullptr;
    ScriptSink sink;
    FilePicker* picker = nullptr;
    LinkOpener* opener = nullptr;
    asio::thread_pool* blocking = nullptr;  // file reads; inline when null
    // The program's own launch arguments (the program path first).
    std::vector<std::string> launch_args;
  };
  explicit Bridge(Deps deps);

  // One message of the page: JSON text {id, cmd, args}. Malformed messages
  // are dropped (there is no id to answer).
  void on_message(std::string_view text, const CallOrigin& origin);
  // One call; the answer reaches the page as __answer(id, ok, value).
  void call(nlohmann::json id, std::string cmd, nlohmann::json args, const CallOrigin& origin);
  // A back-end event for every listener of that name.
  void emit(std::string_view event, const nlohmann::json& payload);

  FsScope& fs_scope() { return fs_scope_; }
  bool has_listener(std::string_view event) const;

  static std::string answer_script(const nlohmann::json& id, bool ok, const nlohmann::json& value);
  static std::string event_script(std::string_view event, const nlohmann::json& payload);

 private:
  using Reply = std::function<void(bool ok, nlohmann::json value)>;
  void plugin_call(const std::string& cmd, const nlohmann::json& args, Reply reply);
  void read_file(const std::string& cmd, const nlohmann::json& args, Reply reply);

  Deps deps_;
  FsScope fs_scope_;
  mutable std::mutex m_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::optional<std::string> current_link_;
};

// The script injected at document start: window.__KELO_SHELL__ with invoke
// and listen, the page settings as a frozen object of texts, and the two
// entries the shell calls back.
std::string bridge_script(const PageSettings& page);

}  // namespace kelo
