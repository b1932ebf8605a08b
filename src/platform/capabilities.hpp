#pragma once
// Which shell operations the window may call. Keys are "plugin:<group>|<op>";
// the application's own commands carry no prefix and are never looked up here.
// The file-system scope starts empty and grows only with what the user picks.
#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct Grant {
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of web-view labels
  bool local_origin_only = true;
};

// Who is calling: the window and web view labels and whether the page comes
// from the embedded origin.
struct CallOrigin {
  std::string window = "main";
  std::string webview = "main";
  bool local = true;
};

// "*" any run, "?" one character; everything else literally.
bool glob_match(std::string_view pattern, std::string_view text);

class Capabilities {
 public:
  // The application's one capability, resolved into its grant table.
  static Capabilities application();

  // Rejection text for a plug-in key without an applicable grant; application
  // commands always pass.
  Status check(std::string_view key, const CallOrigin& origin) const;

  std::size_t key_count() const { return allowed_.size(); }
  std::size_t grant_count() const;
  bool is_granted_key(std::string_view key) const { return allowed_.count(std::string(key)) > 0; }

  void allow(std::string key, Grant grant) { allowed_[std::move(key)].push_back(std::move(grant)); }
  void deny(std::string key, Grant grant) { denied_[std::move(key)].push_back(std::move(grant)); }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
};

std::string not_allowed_by_acl(std::string_view key);
inline constexpr std::string_view kPluginPrefix = "plugin:";

// The file-system group's scope: configured allow/deny lists (both empty for
// this application) plus the files and folders picked in the open dialog.
class FsScope {
 public:
  // A picked file allows that file; a picked folder allows what lies below it.
  void allow_picked(const std::filesystem::path& p);
  // The normalised path when it lies within the scope, else "forbidden path: ".
  Result<std::filesystem::path> check(const std::filesystem::path& p) const;

 private:
  mutable std::mutex m_;
  std::set<std::filesystem::path> files_;
  std::set<std::filesystem::path> folders_;
};

}  // namespace kelo
