#pragma once
// What the shell is built with: the application's fixed configuration, its
// capability table and the embedded front-end. Built once, on its own thread
// with a large stack, before the window exists; nothing in it changes later.
#include "platform/capabilities.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelo {

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre, build;
  std::string text() const;
};
// A semantic version ("1.0.25", "2.0.0-rc.1+abc"); an error for anything else.
Result<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
  std::string label = "main";
  std::string title = "Kelo";
  std::string url = "index.html";
  int width = 1280, height = 800;
  int min_width = 900, min_height = 600;
  bool maximized = true;
  bool resizable = true;
  bool decorations = true;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
};

struct AppContext {
  // Package information as the shell reports it.
  std::string product_name = "Kelo";
  SemVer version;
  std::string identifier = "com.kelo.agent";
  std::string description = "Your AI agent with guardrails";
  std::string authors = "Kelo Team";
  std::string package_name = "kelo";
  std::string bundle_type = "deb";

  std::vector<WindowConfig> windows;
  // The policy sent with every HTML page, before script hashes are added.
  std::string csp;
  std::string dev_url = "http://localhost:4200/";
  std::string deep_link_scheme = "kelo";
  // Settings of the plug-ins that carry any (updater, deep-link).
  nlohmann::json plugin_config;
  std::shared_ptr<const Capabilities> capabilities;
  // 32 x 32 RGBA, the window's default icon.
  std::vector<std::uint8_t> icon_rgba;
};

extern const char* const kContentSecurityPolicy;

// Throws when a value of the configuration does not hold (a start-up fault).
AppContext build_app_context();

// The window icon, drawn here rather than read from a file.
std::vector<std::uint8_t> draw_window_icon(int size);

}  // namespace kelo
