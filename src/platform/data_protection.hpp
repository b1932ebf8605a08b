#pragma once
// Binding bytes to the current user. The blob is sealed with AES-256-GCM under
// a random per-user key kept in a file only its owner can read (0600, in a
// 0700 folder outside the data folder). A blob sealed under another key, or
// not made here at all, fails to open with an error.
#include "core/result.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kelo {

class DataProtection {
 public:
  // Uses (and on first use creates) the key in `key_file`.
  explicit DataProtection(std::filesystem::path key_file);

  Result<std::string> protect(std::string_view bytes);
  Result<std::string> unprotect(std::string_view blob);

  const std::filesystem::path& key_file() const { return key_file_; }

  // $XDG_CONFIG_HOME/kelo/data-protection.key (when absolute), else
  // <home>/.config/kelo/data-protection.key.
  static std::filesystem::path default_key_file();

 private:
  Result<std::string> key();  // loads or creates the key, once

  std::filesystem::path key_file_;
  std::mutex m_;
  std::string key_;
};

// The process's protection for the current user (default key file).
std::shared_ptr<DataProtection> user_data_protection();

// The pair other areas call: bytes in, bytes out, for the current user.
Result<std::string> dpapi_protect(std::string_view bytes);
Result<std::string> dpapi_unprotect(std::string_view blob);

}  // namespace kelo
