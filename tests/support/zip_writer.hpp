#pragma once
// Writes zip archives for tests, honest or not: an entry may declare another
// size than it holds, claim to be a link or be marked encrypted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelo::test {

struct ZipEntry {
  enum class Kind { File, Folder, Link };
  std::string name;
  std::string data;  // a link's target for Link
  Kind kind = Kind::File;
  bool deflate = false;
  bool encrypted = false;
  // Written as the uncompressed size instead of the true one.
  std::optional<std::uint64_t> declared_size;

  static ZipEntry make(std::string name, std::string data, Kind kind, bool deflate = false) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.kind = kind;
    e.deflate = deflate;
    return e;
  }
  static ZipEntry file(std::string name, std::string data, bool deflate = false) {
    return make(std::move(name), std::move(data), Kind::File, deflate);
  }
  static ZipEntry folder(std::string name) { return make(std::move(name), {}, Kind::Folder); }
  static ZipEntry link(std::string name, std::string target) { return make(std::move(name), std::move(target), Kind::Link); }
};

// The archive's bytes.
std::string zip_bytes(const std::vector<ZipEntry>& entries);
// Written to a file; answers its path.
std::filesystem::path write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace kelo::test
