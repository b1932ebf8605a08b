#pragma once
// Packing a front-end build folder into an asset table: used by the build's
// generator (which writes the table as C++) and by tests (which serve from
// the packed table directly).
#include "core/result.hpp"
#include "platform/assets.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelo {

// The policy source for a script's text: 'sha256-<base64 of the digest>'.
std::string script_hash(std::string_view text);
// The text of every <script> element without a src attribute, in order.
std::vector<std::string> inline_scripts(std::string_view html);

struct PackedAssets {
  std::string blob;
  std::vector<std::string> keys;
  std::vector<AssetEntry> entries;
  std::vector<std::int32_t> slots;
  std::vector<std::string> global_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
  std::size_t original_bytes = 0;

  // A view onto the members above; valid while this object lives unchanged.
  const AssetTable& table() const { return table_; }
  void finish();

  PackedAssets() = default;
  PackedAssets(const PackedAssets&) = delete;
  PackedAssets& operator=(const PackedAssets&) = delete;

 private:
  std::vector<const char*> global_ptrs_;
  std::vector<std::vector<const char*>> page_ptrs_;
  std::vector<PageHashes> pages_;
  AssetTable table_;
};

// Every file below `dir`, keyed "/relative/path", compressed at `quality`.
Result<std::unique_ptr<PackedAssets>> pack_assets(const std::filesystem::path& dir, int quality = 11);

// C++ source defining `function_name()` as the packed table; the blob itself
// is included from `blob_path` by the assembler.
std::string generate_asset_source(const PackedAssets& packed, const std::string& function_name,
                                  const std::string& blob_path);

}  // namespace kelo
