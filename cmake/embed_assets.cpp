// Build-time generator: packs a front-end build folder into a compressed blob
// and writes the C++ table that embeds it.
//   kelo_embed <folder> <out.cpp> <out.blob>
#include "platform/asset_pack.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// Leaves an unchanged file untouched so dependents do not rebuild.
bool write_if_changed(const std::filesystem::path& p, const std::string& data) {
  std::ifstream in(p, std::ios::binary);
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == data) return true;
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kelo_embed <folder> <out.cpp> <out.blob>\n");
    return 2;
  }
  auto packed = kelo::pack_assets(argv[1]);
  if (!packed) {
    std::fprintf(stderr, "kelo_embed: %s\n", packed.error().c_str());
    return 1;
  }
  const auto& p = **packed;
  std::string blob_path = std::filesystem::absolute(argv[3]).string();
  if (!write_if_changed(argv[3], p.blob) ||
      !write_if_changed(argv[2], kelo::generate_asset_source(p, "kelo::embedded_assets", blob_path))) {
    std::fprintf(stderr, "kelo_embed: cannot write the output\n");
    return 1;
  }
  std::printf("kelo_embed: %zu files, %zu bytes, %zu compressed\n", p.entries.size(), p.original_bytes,
              p.blob.size());
  return 0;
}
