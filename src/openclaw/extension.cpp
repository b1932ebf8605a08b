/*
 * Installs the browser extension from the package into a folder under the home, and works out the
 * origin the browser knows it by. Both public copy functions run the same recursive walk and
 * differ only in how errors are worded and logged. An install copies the tree first, then the
 * icons, then writes config.json, so the later steps win over files of the same name in the tree.
 * The origin is computed from the installed folder and its manifest, so a manifest with a key must
 * be in place before it is asked for.
 */
#include "openclaw/extension.hpp"

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "openclaw/state_files.hpp"

#include <fstream>

namespace kelo::openclaw {

namespace fs = std::filesystem;

namespace extension_detail {

auto logger() { return log::get("kelo_lib::openclaw::process"); }

// The system's reason goes to the log only; the caller gets the bare message.
Status with_cause(const std::string& message, const std::error_code& ec) {
  logger()->warn("{}: {}", message, ec.message());
  return Error{message};
}

// One walk for both copies; `contexts` adds the messages of the installer.
Status copy_tree(const fs::path& source, const fs::path& target, bool contexts) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return Error{ec.message()};
  fs::directory_iterator it(source, ec);
  if (ec) return contexts ? with_cause("Failed to read extension source dir", ec) : Error{ec.message()};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error{ec.message()};
    const auto& entry = *it;
    fs::path dest = target / entry.path().filename();
    // `is_directory` follows links, so the second test keeps a linked folder from being walked,
    // which could lead back into a parent without end.
    bool is_dir = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (is_dir) {
      if (auto st = copy_tree(entry.path(), dest, contexts); !st) return st;
      continue;
    }
    // Replaces files of the same name but removes nothing: a file the source no longer has stays
    // in the target.
    fs::copy_file(entry.path(), dest, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      if (contexts) return with_cause("Failed to copy " + paths::display(entry.path()), ec);
      return Error{ec.message()};
    }
  }
  // A failed increment turns the iterator into the end, so the loop stops before its own check
  // sees the error. Without this line a half-read folder would pass as a full copy.
  if (ec) return Error{ec.message()};
  return ok();
}

}  // namespace extension_detail

fs::path extension_target_dir(const fs::path& home) { return home / ".kelo" / "chrome-extension"; }

std::string extension_origin(const fs::path& home) {
  std::error_code ec;
  fs::path dir = fs::absolute(extension_target_dir(home), ec);
  dir = fs::weakly_canonical(dir, ec);
  // The path is what gets hashed unless the manifest brings a key, so it is made absolute and its
  // links resolved first: another spelling of the same folder would give another id.
  std::string source = dir.string();
  std::ifstream manifest(dir / "manifest.json");
  // A missing or malformed manifest gives a discarded value here, which leaves the path as the
  // source.
  auto doc = nlohmann::json::parse(manifest, nullptr, false);
  if (doc.is_object() && doc.contains("key") && doc["key"].is_string()) {
    if (auto key = base64::decode(doc["key"].get<std::string>())) source.assign(key->begin(), key->end());
  }
  // The first half of the digest, each hex digit as a letter from a to p.
  const std::string digest = crypto::sha256(source);
  std::string id;
  for (std::size_t i = 0; i < 16; ++i) {
    // Unsigned, since a negative char would shift to a wrong letter. Byte 0x3f gives "dp", and 16
    // bytes give the 32 letters of an id.
    auto b = static_cast<unsigned char>(digest[i]);
    id += static_cast<char>('a' + (b >> 4));
    id += static_cast<char>('a' + (b & 15));
  }
  return "chrome-extension://" + id;
}

Status copy_extension_dir(const fs::path& source, const fs::path& target) {
  return extension_detail::copy_tree(source, target, true);
}

Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
  return extension_detail::copy_tree(source, target, false);
}

Status install_browser_extension(const fs::path& package_dir, const GatewayConfig& config, const fs::path& home) {
  using namespace extension_detail;
  fs::path source = package_dir / "assets" / "chrome-extension";
  fs::path target = extension_target_dir(home);
  std::error_code ec;
  // A package without the extension counts as success, and then config.json is not written either.
  if (!fs::exists(fs::status(source, ec))) {
    logger()->warn("Chrome extension source not found: {}. Skipping install.", paths::display(source));
    return ok();
  }
  fs::create_directories(target, ec);
  if (ec) return with_cause("Failed to create ~/.kelo/chrome-extension/", ec);
  if (auto st = copy_extension_dir(source, target); !st) return st;

  fs::path icon_target = target / "icons";
  fs::create_directories(icon_target, ec);
  if (ec) return Error{ec.message()};
  // The icons live two levels above the package folder, where the desktop
  // bundle keeps them.
  fs::path parent = package_dir.parent_path();
  // Both levels must exist: /opt/app/pkg leads to /opt/icons, while /pkg has the root as its
  // parent, whose parent is itself, and is passed over.
  bool has_icon_source = !parent.empty() && parent != package_dir && parent.has_parent_path() &&
                         parent.parent_path() != parent;
  if (has_icon_source) {
    fs::path icon_source = parent.parent_path() / "icons";
    static const std::pair<const char*, const char*> kIconMap[] = {
        {"32x32.png", "icon16.png"}, {"32x32.png", "icon32.png"}, {"64x64.png", "icon48.png"},
        {"128x128.png", "icon128.png"}};
    for (const auto& [from, to] : kIconMap) {
      // An absent icon is skipped, but one that exists and cannot be copied ends the install
      // before config.json is written.
      if (!fs::exists(icon_source / from, ec)) continue;
      fs::copy_file(icon_source / from, icon_target / to, fs::copy_options::overwrite_existing, ec);
      if (ec) return with_cause(std::string("Failed to copy icon ") + from + " -> " + to, ec);
    }
  }

  // The extension gets the relay's port, not the gateway's: 18789 becomes 18792.
  nlohmann::json cfg{{"gatewayToken", config.token}, {"relayPort", relay_port_for(config.port)}};
  // Holds the gateway token: owner-only.
  if (auto st = write_file_atomic(target / "config.json", cfg.dump(2), true); !st) {
    logger()->warn("Failed to write chrome-extension/config.json: {}", st.error());
    return Error{"Failed to write chrome-extension/config.json"};
  }
  logger()->info("Chrome extension installed to {} (relay port {})", paths::display(target),
                 relay_port_for(config.port));
  return ok();
}

}  // namespace kelo::openclaw
