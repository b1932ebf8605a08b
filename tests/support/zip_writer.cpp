/*
 * Builds a zip archive in memory and can write it to a file. For each entry a local header and its
 * data go to the output, while a matching directory record collects in a second string; that
 * string and the end record follow once all entries are done. Sizes and offsets are 32-bit, with
 * no zip64 records.
 */
#include "support/zip_writer.hpp"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace kelo::test {

namespace zip_writer_detail {

// Low byte first, as zip wants it: through u32, 0x04034b50 becomes 50 4B 03 04.
void u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void u32(std::string& out, std::uint32_t v) {
  u16(out, v & 0xffff);
  u16(out, v >> 16);
}

std::string deflate_raw(const std::string& in) {
  z_stream s{};
  // Negative window bits leave out the zlib header and checksum, which zip's method 8 does not
  // have.
  if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // Room for the worst case, so a single deflate call can finish.
  std::string out(deflateBound(&s, in.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace zip_writer_detail

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  using namespace zip_writer_detail;
  std::string out, central;
  for (const auto& e : entries) {
    std::string stored = e.deflate ? deflate_raw(e.data) : e.data;
    // Taken over the original data, even when the entry is stored deflated.
    auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Only the uncompressed size can be overridden; the stored size stays true.
    auto size = static_cast<std::uint32_t>(e.declared_size.value_or(e.data.size()));
    std::uint32_t method = e.deflate ? 8 : 0;
    // Bit 0 merely marks the entry as encrypted; its data is written as it is.
    std::uint32_t flags = (e.encrypted ? 1 : 0) | 0x800;  // names in UTF-8
    std::uint32_t mode = e.kind == ZipEntry::Kind::Folder ? 040755 : e.kind == ZipEntry::Kind::Link ? 0120777 : 0100644;
    // Noted before the header is appended, because the directory record points to the header's
    // start.
    auto offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, flags);
    u16(out, method);
    u16(out, 0);
    u16(out, 0x21);
    u32(out, crc);
    u32(out, static_cast<std::uint32_t>(stored.size()));
    u32(out, size);
    u16(out, static_cast<std::uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += stored;

    u32(central, 0x02014b50);
    u16(central, (3u << 8) | 20);  // made on Unix: the mode travels in the external attributes
    u16(central, 20);
    u16(central, flags);
    u16(central, method);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, static_cast<std::uint32_t>(stored.size()));
    u32(central, size);
    u16(central, static_cast<std::uint32_t>(e.name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    // The Unix mode sits in the upper half: 0100644 is 0x81A4, giving 0x81A40000.
    u32(central, mode << 16);
    u32(central, offset);
    central += e.name;
  }
  // Taken before the directory is appended, so it is where the directory starts.
  auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size() & 0xffff));
  u16(out, static_cast<std::uint32_t>(entries.size() & 0xffff));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

std::filesystem::path write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << zip_bytes(entries);
  return path;
}

}  // namespace kelo::test
