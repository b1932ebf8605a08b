#pragma once
// The front-end compiled into the executable: one read-only table of
// Brotli-compressed files keyed by "/path", an open-addressing hash index
// generated with it, and the SHA-256 hashes of the scripts that HTML pages may
// run. Nothing is built at start-up; only a requested entry is decompressed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct AssetEntry {
  const char* key;
  std::uint32_t offset;           // into the blob
  std::uint32_t compressed_size;
  std::uint32_t size;             // after decompression
};

struct PageHashes {
  const char* key;
  const char* const* hashes;
  std::uint32_t count;
};

struct AssetTable {
  const unsigned char* blob = nullptr;
  const AssetEntry* entries = nullptr;
  std::size_t count = 0;
  const std::int32_t* slots = nullptr;  // power-of-two size; -1 is empty
  std::size_t slot_count = 0;
  const char* const* global_hashes = nullptr;
  std::size_t global_count = 0;
  const PageHashes* pages = nullptr;
  std::size_t page_count = 0;

  const AssetEntry* find(std::string_view key) const;
  // The entry's bytes, or nothing when the key is missing or the entry is
  // corrupt.
  std::optional<std::string> lookup(std::string_view key) const;
  // The global hashes followed by the page's own.
  std::vector<std::string> script_hashes(std::string_view key) const;
};

std::uint64_t asset_key_hash(std::string_view key);

// The table compiled into this executable.
const AssetTable& embedded_assets();

}  // namespace kelo
