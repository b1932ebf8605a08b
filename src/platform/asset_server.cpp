#include "platform/asset_server.hpp"

#include <array>
#include <cstring>

namespace kelo {

namespace asset_server_detail {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts(std::string_view b, std::string_view sig, std::size_t at = 0) {
  return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
}

// Kinds recognised by their leading bytes; text kinds are left to the name.
const char* sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts(b, "GIF87a"sv) || starts(b, "GIF89a"sv)) return "image/gif";
  if (starts(b, "RIFF"sv) && starts(b, "WEBP"sv, 8)) return "image/webp";
  if (starts(b, "wOF2"sv)) return "font/woff2";
  if (starts(b, "wOFF"sv)) return "font/woff";
  if (starts(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts(b, "BM"sv) && b.size() > 14) return "image/bmp";
  if (starts(b, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts(b, "OTTO"sv)) return "font/otf";
  if (starts(b, "ftyp"sv, 4)) return "video/mp4";
  if (starts(b, "%PDF"sv)) return "application/pdf";
  if (starts(b, "PK\x03\x04"sv)) return "application/zip";
  if (starts(b, "\x1F\x8B"sv)) return "application/gzip";
  if (starts(b, "\x00" "asm"sv)) return "application/wasm";
  return nullptr;
}

}  // namespace asset_server_detail

const std::string* AssetResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::string asset_request_path(std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    int hi, lo;
    if (path[i] == '%' && i + 2 < path.size() &&
        (hi = asset_server_detail::hex_digit(path[i + 1])) >= 0 &&
        (lo = asset_server_detail::hex_digit(path[i + 2])) >= 0) {
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += path[i];
    }
  }
  if (!out.empty() && out[0] == '/') out.erase(0, 1);
  return out;
}

std::string asset_mime_type(std::string_view key, std::string_view bytes) {
  if (key.ends_with(".svg")) return "image/svg+xml";
  if (const char* sniffed = asset_server_detail::sniff(bytes)) return sniffed;
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  std::string_view ext = (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot))
                             ? std::string_view()
                             : key.substr(dot + 1);
  static const std::array<std::pair<std::string_view, std::string_view>, 17> kByName{{
      {"js", "text/javascript"},   {"mjs", "text/javascript"},    {"css", "text/css"},
      {"less", "text/css"},        {"sass", "text/css"},          {"styl", "text/css"},
      {"csv", "text/csv"},         {"html", "text/html"},         {"ico", "image/vnd.microsoft.icon"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},  {"svg", "image/svg+xml"},      {"txt", "text/plain"},
      {"bin", "application/octet-stream"}, {"htm", "text/html"},
  }};
  for (const auto& [e, mime] : kByName)
    if (ext == e) return std::string(mime);
  return "text/html";
}

std::string policy_with_hashes(std::string_view csp, const std::vector<std::string>& hashes) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  while (start <= csp.size()) {
    auto semi = csp.find(';', start);
    auto part = csp.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) directives.emplace_back(part);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  bool found = false;
  for (auto& d : directives) {
    if (d != "script-src" && !d.starts_with("script-src ")) continue;
    found = true;
    if (d.find(" 'self'") == std::string::npos) d.insert(std::strlen("script-src"), " 'self'");
    for (const auto& h : hashes) d += " " + h;
  }
  if (!found) {
    std::string d = "script-src 'self'";
    for (const auto& h : hashes) d += " " + h;
    directives.push_back(d);
  }
  std::string out;
  for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp,
                          std::string_view origin) {
  AssetResponse r;
  std::string path = asset_request_path(request_path);
  if (path.empty()) path = "index.html";
  const AssetEntry* e = nullptr;
  for (const std::string& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                       std::string("/index.html")}) {
    if ((e = table.find(candidate))) break;
  }
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (!e) {
    r.status = 404;
    r.mime = "text/plain";
    r.body = "asset not found";
    return r;
  }
  r.key = e->key;
  auto bytes = table.lookup(r.key);
  if (!bytes) {
    r.status = 500;
    r.mime = "text/plain";
    r.body = "asset is corrupt";
    return r;
  }
  r.body = std::move(*bytes);
  r.mime = asset_mime_type(r.key, r.body);
  if (r.key.ends_with(".html"))
    r.headers.emplace_back("Content-Security-Policy", policy_with_hashes(csp, table.script_hashes(r.key)));
  return r;
}

}  // namespace kelo
