/*
 * Turns JSON messages from the page into calls and their results into script text for the sink.
 * on_message parses and filters, call wraps the sink in a reply and picks the route: prefixed
 * commands go through the capability check to plugin_call, the others to the shell. File
 * operations pass on to read_file, which may finish on the thread pool, so an answer can come
 * after call has returned and from another thread. The mutex guards the listener table, which emit
 * consults before it builds a script.
 */
#include "platform/bridge.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "platform/shell.hpp"

#include <boost/asio/post.hpp>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kelo {

namespace bridge_detail {

// Invalid UTF-8 comes out as the replacement character; dump would throw on it by default.
std::string js(const nlohmann::json& v) {
  // ASCII only: the text is pasted into script source.
  return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

Result<std::string> text_arg(const nlohmann::json& args, std::string_view key, std::string_view cmd) {
  if (!args.is_object() || !args.contains(key))
    return Error{invalid_args(key, cmd, fmt::format("command {} missing required key {}", cmd, key))};
  const auto& v = args.at(std::string(key));
  if (!v.is_string()) return Error{invalid_args(key, cmd, "expected a string")};
  return v.get<std::string>();
}

// The first usable variable wins: with LC_ALL=C, LC_MESSAGES unset and LANG=de_DE.UTF-8 the result
// is "de-DE", cut at the dot and with the underscore replaced.
std::optional<std::string> locale_tag() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v || std::string_view(v) == "C" || std::string_view(v) == "POSIX") continue;
    std::string s(v);
    s = s.substr(0, s.find_first_of(".@"));
    for (auto& c : s)
      if (c == '_') c = '-';
    return s;
  }
  return std::nullopt;
}

std::string kernel_release() {
  utsname u{};
  return uname(&u) == 0 ? u.release : "";
}

// The single launch argument that is a link of our scheme, if any.
std::optional<std::string> initial_link(const std::vector<std::string>& args, const std::string& scheme) {
  if (args.size() != 2) return std::nullopt;
  if (!args[1].starts_with(scheme + "://")) return std::nullopt;
  return args[1];
}

}  // namespace bridge_detail

bool is_openable_link(std::string_view url) {
  auto word_after = [&](std::string_view prefix) {
    if (!url.starts_with(prefix) || url.size() < prefix.size() + 2) return false;
    char c = url[prefix.size()];
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return false;
  return word_after("https://") || word_after("http://") || word_after("mailto:") || word_after("tel:");
}

Bridge::Bridge(Deps deps) : deps_(std::move(deps)) {
  // Reads deps_, since deps has been moved from by now. Without a context there is no scheme to
  // compare with, and no link is kept.
  if (deps_.context) current_link_ = bridge_detail::initial_link(deps_.launch_args, deps_.context->deep_link_scheme);
}

// The && guard makes the script do nothing in a page that has no bridge object. The id goes back
// as the JSON it came in, so the page finds its pending promise by it.
std::string Bridge::answer_script(const nlohmann::json& id, bool ok, const nlohmann::json& value) {
  return fmt::format("window.__KELO_SHELL__&&window.__KELO_SHELL__.__answer({},{},{})", bridge_detail::js(id),
                     ok ? "true" : "false", bridge_detail::js(value));
}

std::string Bridge::event_script(std::string_view event, const nlohmann::json& payload) {
  return fmt::format("window.__KELO_SHELL__&&window.__KELO_SHELL__.__event({},{})",
                     bridge_detail::js(std::string(event)), bridge_detail::js(payload));
}

void Bridge::on_message(std::string_view text, const CallOrigin& origin) {
  auto msg = nlohmann::json::parse(text, nullptr, false);
  // A missing cmd is dropped here too: the non-const [] inserts a null, which is not a string. The
  // object test has to precede it, because [] with a key throws on other kinds of value.
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("id") || !msg["cmd"].is_string()) {
    log::get("kelo_lib::shell")->warn("[Shell] dropped a malformed bridge message");
    return;
  }
  auto args = msg.value("args", nlohmann::json::object());
  if (args.is_null()) args = nlohmann::json::object();
  call(msg["id"], msg["cmd"].get<std::string>(), std::move(args), origin);
}

void Bridge::call(nlohmann::json id, std::string cmd, nlohmann::json args, const CallOrigin& origin) {
  // The reply owns copies of the sink and the id and does not touch the bridge, so it can be kept
  // and called later, from a pool thread as well.
  auto sink = deps_.sink;
  Reply reply = [sink, id](bool ok, nlohmann::json value) {
    if (sink) sink(answer_script(id, ok, value));
  };
  if (cmd.starts_with(kPluginPrefix)) {
    // Only the embedded pages reach shell operations at all.
    const Capabilities* caps = deps_.context ? deps_.context->capabilities.get() : nullptr;
    // plugin_call dereferences the context without a test of its own; a null context has to end
    // here.
    if (!caps || !origin.local) return reply(false, not_allowed_by_acl(cmd));
    if (auto st = caps->check(cmd, origin); !st) return reply(false, st.error());
    return plugin_call(cmd, args, std::move(reply));
  }
  CommandCall c;
  c.name = std::move(cmd);
  c.args = std::move(args);
  c.window = origin.window;
  c.resolver = Resolver(std::move(reply));
  if (deps_.shell)
    deps_.shell->invoke(std::move(c));
  else
    c.resolver.reject(command_not_found(c.name));
}

bool Bridge::has_listener(std::string_view event) const {
  std::lock_guard lk(m_);
  auto it = listeners_.find(event);
  return it != listeners_.end() && !it->second.empty();
}

void Bridge::emit(std::string_view event, const nlohmann::json& payload) {
  // Nobody listening: nothing to evaluate.
  if (!has_listener(event) || !deps_.sink) return;
  deps_.sink(event_script(event, payload));
}

void Bridge::plugin_call(const std::string& cmd, const nlohmann::json& args, Reply reply) {
  using namespace bridge_detail;
  auto op = std::string_view(cmd).substr(kPluginPrefix.size());
  const AppContext& ctx = *deps_.context;

  if (op == "event|listen") {
    auto ev = text_arg(args, "event", cmd);
    if (!ev) return reply(false, ev.error());
    std::uint64_t id;
    {
      std::lock_guard lk(m_);
      // Ids start at 1 and are shared by all event names, so an id is unique across the whole
      // table.
      id = next_listener_++;
      listeners_[*ev].insert(id);
    }
    return reply(true, id);
  }
  if (op == "event|unlisten") {
    auto ev = text_arg(args, "event", cmd);
    if (!ev) return reply(false, ev.error());
    if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
      return reply(false, invalid_args("eventId", cmd, "expected an unsigned integer"));
    std::lock_guard lk(m_);
    // An unknown event or id is no error. An emptied set stays in the map, which is why
    // has_listener looks at the set as well.
    if (auto it = listeners_.find(*ev); it != listeners_.end()) it->second.erase(args["eventId"].get<std::uint64_t>());
    return reply(true, nullptr);
  }
  if (op == "event|emit" || op == "event|emit_to") {
    auto ev = text_arg(args, "event", cmd);
    if (!ev) return reply(false, ev.error());
    // Both operations do the same, and the event goes out through the sink to the page's own
    // listeners; a missing payload is sent as null.
    emit(*ev, args.value("payload", nlohmann::json()));
    return reply(true, nullptr);
  }
  if (op == "dialog|open") {
    if (!deps_.picker) return reply(true, nullptr);
    // The dialog's settings travel under "options"; bare members are taken too.
    const nlohmann::json& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    auto flag = [&](const char* key) { return opts.contains(key) && opts[key].is_boolean() && opts[key].get<bool>(); };
    FilePicker::Options o;
    o.title = opts.contains("title") && opts["title"].is_string() ? opts["title"].get<std::string>() : "";
    o.multiple = flag("multiple");
    o.directory = flag("directory");
    if (opts.contains("filters") && opts["filters"].is_array()) {
      for (const auto& f : opts["filters"]) {
        if (!f.is_object()) continue;
        std::vector<std::string> ext;
        if (f.contains("extensions") && f["extensions"].is_array())
          for (const auto& e : f["extensions"])
            if (e.is_string()) ext.push_back(e.get<std::string>());
        o.filters.emplace_back(f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "",
                               std::move(ext));
      }
    }
    bool multiple = o.multiple;
    // The callback may run after this function has returned, so it copies multiple and reply. It
    // also uses this: the bridge has to outlive an open dialog.
    deps_.picker->pick(o, [this, multiple, reply](std::optional<std::vector<std::string>> picked) {
      // Paths are allowed before the reply goes out, so a read the page sends on receiving it
      // finds them already registered.
      if (!picked || picked->empty()) return reply(true, nullptr);
      // What the user picked becomes readable for the rest of the run.
      for (const auto& p : *picked) fs_scope_.allow_picked(p);
      // multiple decides the shape: an array even for one path, otherwise a plain string.
      if (multiple) return reply(true, *picked);
      reply(true, picked->front());
    });
    return;
  }
  if (op == "fs|read_file" || op == "fs|read_text_file" || op == "fs|exists") return read_file(cmd, args, reply);
  if (op == "shell|open") {
    auto url = text_arg(args, "path", cmd);
    if (!url) return reply(false, url.error());
    if (!is_openable_link(*url)) return reply(false, "the link is not allowed to be opened");
    if (!deps_.opener) return reply(false, "no handler for links");
    auto st = deps_.opener->open(*url);
    return st ? reply(true, nullptr) : reply(false, st.error());
  }
  if (op == "os|platform" || op == "os|os_type") return reply(true, "linux");
  if (op == "os|family") return reply(true, "unix");
  if (op == "os|arch") return reply(true, "x86_64");
  if (op == "os|exe_extension") return reply(true, "");
  if (op == "os|version") return reply(true, kernel_release());
  if (op == "os|locale") {
    auto l = locale_tag();
    return l ? reply(true, *l) : reply(true, nullptr);
  }
  if (op == "app|version") return reply(true, ctx.version.text());
  if (op == "app|name") return reply(true, ctx.product_name);
  if (op == "app|identifier") return reply(true, ctx.identifier);
  if (op == "app|bundle_type") return reply(true, ctx.bundle_type);
  if (op == "deep-link|get_current") {
    std::lock_guard lk(m_);
    // The link is not consumed: repeated calls give the same one-element array.
    return current_link_ ? reply(true, nlohmann::json::array({*current_link_})) : reply(true, nullptr);
  }
  // Granted, but this shell has nothing behind it.
  reply(false, command_not_found(cmd));
}

void Bridge::read_file(const std::string& cmd, const nlohmann::json& args, Reply reply) {
  auto path = bridge_detail::text_arg(args, "path", cmd);
  if (!path) return reply(false, path.error());
  // The check runs on the calling thread, and the work opens the path it returned, not the text
  // from the page.
  auto allowed = fs_scope_.check(*path);
  if (!allowed) return reply(false, allowed.error());
  // Everything is captured by value because the arguments may be gone by the time a queued task
  // runs.
  auto work = [cmd, file = *allowed, reply]() {
    if (cmd == "plugin:fs|exists") {
      std::error_code ec;
      return reply(true, std::filesystem::exists(file, ec));
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return reply(false, fmt::format("failed to open file at path: {}", file.string()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return reply(false, fmt::format("failed to read file at path: {}", file.string()));
    if (cmd == "plugin:fs|read_text_file") {
      std::string text_out;
      // The loop has no step of its own: decode_utf8 has to advance pos past what it read.
      for (std::size_t pos = 0; pos < bytes.size();) text::append_utf8(text_out, text::decode_utf8(bytes, pos));
      return reply(true, std::move(text_out));
    }
    nlohmann::json arr = nlohmann::json::array();
    arr.get_ref<nlohmann::json::array_t&>().reserve(bytes.size());
    // unsigned char keeps bytes above 127 positive: 0xFF arrives as 255, not -1.
    for (unsigned char b : bytes) arr.push_back(b);
    reply(true, std::move(arr));
  };
  if (deps_.blocking)
    asio::post(*deps_.blocking, std::move(work));
  else
    work();
}

}  // namespace kelo
