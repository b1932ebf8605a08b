#pragma once
// The certificate bundle the user imports: a zip file holding the client
// certificate and its private key as PEM entries. Blocking file work: callers
// run it on the blocking pool.
#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelo::teller {

struct TellerBundle {
  std::string cert_pem;
  std::string key_pem;
  TellerBundle() = default;
  TellerBundle(TellerBundle&&) noexcept = default;
  TellerBundle& operator=(TellerBundle&&) noexcept = default;
  ~TellerBundle();
};

// No entry larger than this is read.
inline constexpr std::size_t kMaxBundleEntryBytes = 1024 * 1024;

Result<TellerBundle> read_teller_zip(const std::filesystem::path& path);
// The same reading over bytes already in memory.
Result<TellerBundle> read_teller_zip_bytes(std::string_view bytes);

// What an entry's name makes of it, by its lower-cased ending.
enum class BundleEntry { Certificate, Key, Other };
BundleEntry classify_bundle_entry(std::string_view name);

// "Cannot open zip file: {}"
Error cannot_open_zip_error(std::string_view os_text);

}  // namespace kelo::teller
