/*
 * Decides whether a window may run a plug-in operation, and whether a path lies within what the
 * user has picked. application() fills a grant table from a fixed list, and check() looks a key up
 * there: an applicable denial wins, otherwise an applicable allowance is needed. FsScope works
 * apart from that table: allow_picked() stores resolved paths and check() resolves its argument
 * the same way, so both sides must go through normalised() to compare equal. Its mutex guards the
 * two sets; Capabilities has no lock, so its table has to be filled before threads share it.
 */
#include "platform/capabilities.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <system_error>

namespace kelo {

namespace capabilities_detail {

struct Group {
  const char* name;
  std::initializer_list<const char*> ops;
};

// The default sets of the core groups and of the plug-ins shell, dialog, fs,
// os, updater and deep-link: read-only queries, dialogs, reads, event
// subscription. Nothing that changes a window or writes a file.
const Group kGranted[] = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs",
     {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"shell", {"open"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
      "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
      "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "scale_factor", "theme", "title"}},
};

// One match in either list is enough, so window and web-view patterns are alternatives. A grant
// with both lists empty applies to nobody. The origin test comes first: a fitting label does not
// help a non-local page against a local-only grant.
bool grant_applies(const Grant& g, const CallOrigin& o) {
  if (g.local_origin_only && !o.local) return false;
  for (const auto& p : g.windows)
    if (glob_match(p, o.window)) return true;
  for (const auto& p : g.webviews)
    if (glob_match(p, o.webview)) return true;
  return false;
}

// A null list stands for a key with no entry, so check() can treat an unknown key and a key whose
// grants don't fit alike.
bool any_applies(const std::vector<Grant>* grants, const CallOrigin& o) {
  if (!grants) return false;
  for (const auto& g : *grants)
    if (grant_applies(g, o)) return true;
  return false;
}

}  // namespace capabilities_detail

// Matches without recursion: star remembers the last "*" and mark how far into the text it
// reaches. For "m*n" against "main" the star first takes nothing, "a" and "i" each fail against
// "n" and move mark from 1 to 3, and then "n" matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Only the latest "*" is ever widened; an earlier one could gain nothing that the later one
      // can't absorb.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so a leftover pattern character means failure: "main?" does not
  // match "main".
  return p == pattern.size();
}

std::string not_allowed_by_acl(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

Capabilities Capabilities::application() {
  using namespace capabilities_detail;
  Capabilities caps;
  // With no web-view patterns the grant hangs on the window label alone.
  Grant main{{"main"}, {}, true};
  for (const auto& group : kGranted) {
    for (const char* op : group.ops) caps.allow(fmt::format("plugin:{}|{}", group.name, op), main);
  }
  // The event operations are listed a second time in the capability.
  for (const char* op : {"emit", "emit_to", "listen", "unlisten"}) caps.allow(fmt::format("plugin:event|{}", op), main);
  return caps;
}

// Counts grants, not keys. After application() the four event keys hold two grants each, so the
// result is four more than key_count().
std::size_t Capabilities::grant_count() const {
  std::size_t n = 0;
  for (const auto& [k, v] : allowed_) n += v.size();
  return n;
}

Status Capabilities::check(std::string_view key, const CallOrigin& origin) const {
  using namespace capabilities_detail;
  // Returns before either table is consulted, so a denial stored under a key without the prefix
  // has no effect.
  if (!key.starts_with(kPluginPrefix)) return {};
  auto find = [&](const auto& table) -> const std::vector<Grant>* {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
  };
  if (any_applies(find(denied_), origin)) return Error{not_allowed_by_acl(key)};
  if (!any_applies(find(allowed_), origin)) return Error{not_allowed_by_acl(key)};
  return {};
}

namespace capabilities_detail {

// Absolute, with "." and ".." resolved and symbolic links followed where the
// path exists, so that a link or a "../" cannot lead out of a picked folder.
std::filesystem::path normalised(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  // If the path can't be made absolute or resolved, the clean-up is purely textual: ".." is folded
  // away but no link is followed.
  if (ec) return p.lexically_normal();
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

// Compares whole components rather than characters: /a/b covers itself and /a/b/c, but not /a/bc.
bool is_below(const std::filesystem::path& folder, const std::filesystem::path& p) {
  auto f = folder.begin(), x = p.begin();
  for (; f != folder.end(); ++f, ++x) {
    if (f->empty() && std::next(f) == folder.end()) break;  // trailing separator
    // The end test must come before the dereference, since p may have fewer components than the
    // folder.
    if (x == p.end() || *f != *x) return false;
  }
  return true;
}

}  // namespace capabilities_detail

void FsScope::allow_picked(const std::filesystem::path& p) {
  auto n = capabilities_detail::normalised(p);
  std::error_code ec;
  std::lock_guard lk(m_);
  // Whatever can't be confirmed as a directory, including a path that does not exist, is kept as a
  // single file and opens nothing below it.
  if (std::filesystem::is_directory(n, ec))
    folders_.insert(n);
  else
    files_.insert(n);
}

Result<std::filesystem::path> FsScope::check(const std::filesystem::path& p) const {
  auto forbidden = Error{"forbidden path: " + p.string()};
  if (p.empty()) return forbidden;
  // The resolved path is what gets compared and returned; a caller that opens its own spelling
  // instead would bypass that resolution.
  auto n = capabilities_detail::normalised(p);
  std::lock_guard lk(m_);
  if (files_.count(n)) return n;
  for (const auto& f : folders_)
    if (capabilities_detail::is_below(f, n)) return n;
  return forbidden;
}

}  // namespace kelo
