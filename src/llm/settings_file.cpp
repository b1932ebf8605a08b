/*
 * Reads and writes the sealed model settings JSON and picks a tier or the keys out of it. A read
 * passes the file's bytes through unprotect to the JSON parser, and bytes without a seal go to the
 * parser as they are; a write runs dump, protect and an atomic replacement. Neither takes the lock
 * itself, so a caller that changes the document must hold settings_file_lock from its read to its
 * write.
 */
#include "llm/settings_file.hpp"

#include "core/atomic_file.hpp"

#include <memory>
#include <mutex>
#include <system_error>

namespace kelo::llm {

AsyncMutex& settings_file_lock(const fs::path& file) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<AsyncMutex>> locks;
  std::error_code ec;
  // The key is the absolute, normalized path, so "a/./b" and "a/b" share one lock; if no absolute
  // path can be had, the given path is normalized instead.
  auto key = fs::absolute(file, ec).lexically_normal().string();
  if (ec) key = file.lexically_normal().string();
  std::lock_guard lock(m);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<AsyncMutex>();
  return *slot;
}

fs::path llm_config_path(const fs::path& home) { return home / "llm_config.json"; }

// Every reason the file can't be used names it: the system's reason for a
// read, another key's seal, damage to the seal or to the JSON inside.
Result<nlohmann::json> read_llm_config_json(const fs::path& home, DataProtection& dp) {
  auto file = llm_config_path(home);
  const std::string name = file.string();
  std::error_code ec;
  (void)fs::status(file, ec);
  if (ec) return nlohmann::json::object();
  auto bytes = atomic_file::read_file(file);
  if (!bytes) {
    std::string why = bytes.error();
    if (auto at = why.find(name + ": "); at != std::string::npos) why = why.substr(at + name.size() + 2);
    return Error{"The model settings file " + name + " cannot be read (" + why + ")"};
  }
  auto plain = dp.unprotect(*bytes);
  // The cases are told apart by the exact error text, so these strings must change together with
  // those of DataProtection.
  if (!plain && plain.error() == "The data was protected for another user or key") {
    return Error{"The model settings file " + name + " cannot be opened (it is sealed under another key)"};
  }
  if (!plain && plain.error() == "The protected data is damaged") {
    return Error{"The model settings file " + name + " is damaged (its sealed data does not verify)"};
  }
  // The key itself could not be used (damaged, another account's): the key is
  // at fault, not this file.
  if (!plain && plain.error() != "The data is not protected data of this system") {
    return Error{plain.error() + "; the model settings file " + name + " is left as it is until it opens"};
  }
  // A file that is not sealed is read as it stands (an older plain one).
  const std::string& text = plain ? *plain : *bytes;
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error{"The model settings file " + name + " is damaged (" + e.what() + ")"};
  }
}

Status write_llm_config_json(const fs::path& home, const nlohmann::json& doc, DataProtection& dp) {
  std::string text;
  // dump throws on text that is not valid UTF-8; this is caught before the file is touched.
  try {
    text = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
  auto sealed = dp.protect(text);
  if (!sealed) return Error{sealed.error()};
  return atomic_file::write_file(llm_config_path(home), *sealed, atomic_file::Mode::Secret);
}

std::optional<models::LLMConfig> load_llm_config(const fs::path& home, DataProtection& dp) {
  auto doc = read_llm_config_json(home, dp);
  if (!doc) return std::nullopt;
  auto settings = models::LLMSettings::from_text(doc->dump());
  if (!settings) return std::nullopt;
  // Vision is not considered: a document with only that tier gives none.
  if (settings->power) return settings->power;
  if (settings->simple) return settings->simple;
  return std::nullopt;
}

std::map<std::string, std::string> provider_key_map(const nlohmann::json& doc) {
  std::map<std::string, std::string> keys;
  if (!doc.is_object()) return keys;
  for (const char* tier : {"power", "simple", "vision"}) {
    auto it = doc.find(tier);
    if (it == doc.end() || !it->is_object()) continue;
    auto p = it->find("provider");
    auto k = it->find("api_key");
    if (p == it->end() || k == it->end() || !p->is_string() || !k->is_string()) continue;
    const auto& provider = p->get_ref<const std::string&>();
    const auto& key = k->get_ref<const std::string&>();
    if (provider.empty() || key.empty()) continue;
    // Assignment overwrites: if power and vision both name one provider with keys A and B, B
    // stays.
    keys[provider] = key;
  }
  return keys;
}

}  // namespace kelo::llm
