/*
 * Finds embedded files by key and decompresses them on demand. lookup goes through find, which
 * hashes the key and probes the slot index; script_hashes scans the page list instead. The table
 * itself is only read.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <cstring>

namespace kelo {

std::uint64_t asset_key_hash(std::string_view key) {
  // FNV-1a, 64 bits.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  if (slot_count == 0) return nullptr;
  std::size_t mask = slot_count - 1;
  // With 8 slots the mask is 7, so a probe at slot 7 goes on at slot 0. Counting n ends the search
  // even when no slot is empty.
  for (std::size_t i = asset_key_hash(key) & mask, n = 0; n < slot_count; i = (i + 1) & mask, ++n) {
    std::int32_t s = slots[i];
    if (s < 0) return nullptr;
    const AssetEntry& e = entries[s];
    if (key == e.key) return &e;
  }
  return nullptr;
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  std::string out(e->size, '\0');
  std::size_t out_size = out.size();
  auto rc = BrotliDecoderDecompress(e->compressed_size, blob + e->offset, &out_size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream that unpacks to fewer bytes than the entry states counts as corrupt too.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != e->size) return std::nullopt;
  return out;
}

std::vector<std::string> AssetTable::script_hashes(std::string_view key) const {
  std::vector<std::string> out(global_hashes, global_hashes + global_count);
  for (std::size_t i = 0; i < page_count; ++i) {
    if (key != pages[i].key) continue;
    out.insert(out.end(), pages[i].hashes, pages[i].hashes + pages[i].count);
  }
  return out;
}

}  // namespace kelo
