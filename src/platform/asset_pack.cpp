/*
 * Turns a folder of front-end files into one Brotli-compressed blob with an index, a hash table
 * over the keys and the script hashes a content policy needs. Packing fills the owning strings and
 * vectors first; finish() then derives the slots and the raw pointers that make up the table view.
 * The packed result can be served directly or written out as C++ source that carries the same
 * table and pulls the blob in through the assembler.
 */
#include "platform/asset_pack.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kelo {

namespace asset_pack_detail {

std::string base64(const unsigned char* data, std::size_t n) {
  // Four characters for every three bytes begun: a 32-byte digest takes 4 * 11 = 44.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(n));
  out.resize(std::size_t(len));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Octal escapes always take three digits here, so a digit that follows can't be read as part of
// one, as it could after a hex escape. The question mark is escaped so that no trigraph can form.
std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace asset_pack_detail

std::string script_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + asset_pack_detail::base64(digest, sizeof digest) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  // Tags are searched in a lower-cased copy, but the text is cut from the original: lowering works
  // byte for byte, so offsets agree, and the hash must cover the script exactly as the browser
  // gets it.
  std::string low = asset_pack_detail::lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    // The name must end here, or a longer tag name that only begins with "script" would match.
    char next = pos + 7 < low.size() ? low[pos + 7] : '\0';
    if (next != '>' && !std::isspace(static_cast<unsigned char>(next))) {
      pos += 7;
      continue;
    }
    auto tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string_view tag(low.data() + pos, tag_end - pos);
    auto close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    // An attribute named src (not data-src or the like) makes it external.
    bool external = false;
    for (std::size_t s = tag.find("src"); s != std::string::npos; s = tag.find("src", s + 3)) {
      // Never reads before the tag, since its text begins with "<script" and the first possible
      // match lies after that.
      char before = tag[s - 1];
      std::size_t after = s + 3;
      while (after < tag.size() && std::isspace(static_cast<unsigned char>(tag[after]))) ++after;
      if (std::isspace(static_cast<unsigned char>(before)) && after < tag.size() && tag[after] == '=') external = true;
    }
    if (!external) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

// Must run after the last change to the members: the table holds bare pointers into their strings
// and vectors. It can run again, as each derived list is rebuilt from empty.
void PackedAssets::finish() {
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].key = keys[i].c_str();
  std::size_t n = 1;
  while (n < 2 * std::max<std::size_t>(entries.size(), 1)) n <<= 1;
  // The slot count is a power of two at least twice the number of entries, so masking works as the
  // modulo and free slots remain to end a probe. Five entries get 16 slots, none get 2; -1 marks a
  // free one.
  slots.assign(n, -1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Collisions move on to the next slot and wrap round: with 16 slots, a key that finds slot 15
    // taken tries slot 0.
    std::size_t s = asset_key_hash(keys[i]) & (n - 1);
    while (slots[s] >= 0) s = (s + 1) & (n - 1);
    slots[s] = std::int32_t(i);
  }
  global_ptrs_.clear();
  for (const auto& h : global_hashes) global_ptrs_.push_back(h.c_str());
  page_ptrs_.clear();
  pages_.clear();
  for (const auto& [key, hashes] : page_hashes) {
    auto& ptrs = page_ptrs_.emplace_back();
    for (const auto& h : hashes) ptrs.push_back(h.c_str());
  }
  // The pages take the address of each pointer list only now, when all lists are full, because
  // appending may move a list's storage.
  for (std::size_t i = 0; i < page_hashes.size(); ++i)
    pages_.push_back({page_hashes[i].first.c_str(), page_ptrs_[i].data(), std::uint32_t(page_ptrs_[i].size())});
  table_ = AssetTable{reinterpret_cast<const unsigned char*>(blob.data()),
                      entries.data(),
                      entries.size(),
                      slots.data(),
                      slots.size(),
                      global_ptrs_.data(),
                      global_ptrs_.size(),
                      pages_.data(),
                      pages_.size()};
}

// Returns an error for the first file that can't be read or compressed, so a result holds the
// whole folder or there is none.
Result<std::unique_ptr<PackedAssets>> pack_assets(const std::filesystem::path& dir, int quality) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Error{"not a folder: " + dir.string()};
  std::vector<std::pair<std::string, fs::path>> files;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    files.emplace_back("/" + fs::relative(it->path(), dir, ec).generic_string(), it->path());
  }
  // The walk stops at the first error instead of throwing, so the error has to be looked at here,
  // before a partial list is packed.
  if (ec) return Error{"cannot list " + dir.string() + ": " + ec.message()};
  // A directory walk has no defined order; sorting gives the same files the same offsets on each
  // run.
  std::sort(files.begin(), files.end());

  auto packed = std::make_unique<PackedAssets>();
  for (const auto& [key, path] : files) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return Error{"cannot read " + path.string()};
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    // Goes in as the room available and comes back as the bytes written; only that many are
    // appended to the blob.
    std::size_t out_size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &out_size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
      return Error{"cannot compress " + path.string()};
    // Must come before the append, since the blob's size at this point is the file's offset: files
    // of 100 and 40 compressed bytes start at 0 and 100. The key pointer stays null until finish()
    // sets it, as `keys` may still move its strings. Offsets and sizes are held in 32 bits.
    packed->entries.push_back(
        {nullptr, std::uint32_t(packed->blob.size()), std::uint32_t(out_size), std::uint32_t(data.size())});
    packed->blob.append(out.data(), out_size);
    packed->keys.push_back(key);
    packed->original_bytes += data.size();
    // Hashes of script files go into one list for all pages; those of inline scripts belong to
    // their own page, and a page without any gets no entry.
    if (key.ends_with(".js")) packed->global_hashes.push_back(script_hash(data));
    if (key.ends_with(".html")) {
      std::vector<std::string> hashes;
      for (const auto& s : inline_scripts(data)) hashes.push_back(script_hash(s));
      if (!hashes.empty()) packed->page_hashes.emplace_back(key, std::move(hashes));
    }
  }
  packed->finish();
  return packed;
}

std::string generate_asset_source(const PackedAssets& p, const std::string& function_name,
                                  const std::string& blob_path) {
  using asset_pack_detail::c_string;
  // The assembler copies the blob file into read-only data, which spares the compiler a huge array
  // literal. The symbol is hidden, so it stays inside the linked binary.
  std::string asm_text = ".section .rodata\n.balign 16\n.hidden kelo_generated_asset_blob\n"
                         ".global kelo_generated_asset_blob\nkelo_generated_asset_blob:\n.incbin \"" +
                         blob_path + "\"\n.byte 0\n.previous\n";
  std::ostringstream o;
  // The fingerprint ties the source text to the blob's content; otherwise the text names only its
  // path.
  o << "// Generated at build time from the front-end's build output.\n"
    << "#include \"platform/assets.hpp\"\n\n"
    << "// blob fingerprint " << asset_key_hash(p.blob) << "\n"
    << "__asm__(" << c_string(asm_text) << ");\n"
    << "extern \"C\" const unsigned char kelo_generated_asset_blob[];\n\n"
    << "namespace {\n"
    << "const kelo::AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < p.entries.size(); ++i)
    o << "  {" << c_string(p.keys[i]) << ", " << p.entries[i].offset << "u, " << p.entries[i].compressed_size
      << "u, " << p.entries[i].size << "u},\n";
  // An array can't be empty in C++, so a filler row stands in. The counts written into the table
  // come from the real lists, so neither this row nor the null entries closing the lists below are
  // counted.
  if (p.entries.empty()) o << "  {\"\", 0, 0, 0},\n";
  o << "};\nconst std::int32_t kSlots[] = {";
  for (std::size_t i = 0; i < p.slots.size(); ++i) o << (i % 16 ? " " : "\n  ") << p.slots[i] << ",";
  o << "\n};\nconst char* const kGlobal[] = {";
  for (const auto& h : p.global_hashes) o << "\n  " << c_string(h) << ",";
  o << " nullptr};\n";
  for (std::size_t i = 0; i < p.page_hashes.size(); ++i) {
    o << "const char* const kPage" << i << "[] = {";
    for (const auto& h : p.page_hashes[i].second) o << "\n  " << c_string(h) << ",";
    o << "};\n";
  }
  o << "const kelo::PageHashes kPages[] = {";
  for (std::size_t i = 0; i < p.page_hashes.size(); ++i)
    o << "\n  {" << c_string(p.page_hashes[i].first) << ", kPage" << i << ", " << p.page_hashes[i].second.size()
      << "u},";
  o << " {nullptr, nullptr, 0}};\n"
    << "const kelo::AssetTable kTable{kelo_generated_asset_blob, kEntries, " << p.entries.size() << ", kSlots, "
    << p.slots.size() << ", kGlobal, " << p.global_hashes.size() << ", kPages, " << p.page_hashes.size() << "};\n"
    << "}  // namespace\n\n"
    << "const kelo::AssetTable& " << function_name << "() { return kTable; }\n";
  return o.str();
}

}  // namespace kelo
