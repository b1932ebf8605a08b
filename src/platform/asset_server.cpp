/*
 * Answers a front-end request from the asset table: the path is cleaned and decoded, matched
 * against a few candidate keys, unpacked and given a MIME type. HTML pages also get a content
 * policy rebuilt for the page, with script hashes and the origins from the page settings; it goes
 * out as a header, and a policy written in the page's own meta tag is rewritten by the same
 * function. The helpers for tags, tokens and origins keep no state, so each response depends only
 * on the arguments.
 */
#include "platform/asset_server.hpp"

#include "core/whatwg_url.hpp"

#include <algorithm>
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
  // The size is tested first, as substr throws when the start lies past the end.
  return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
}

// Kinds recognised by their leading bytes; text kinds are left to the name.
const char* sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts(b, "GIF87a"sv) || starts(b, "GIF89a"sv)) return "image/gif";
  // RIFF is a container shared by several formats, so the kind at offset 8 has to match as well.
  if (starts(b, "RIFF"sv) && starts(b, "WEBP"sv, 8)) return "image/webp";
  if (starts(b, "wOF2"sv)) return "font/woff2";
  if (starts(b, "wOFF"sv)) return "font/woff";
  // The sv suffix keeps the zero bytes; as a plain C string this signature would end before its
  // first byte and match everything.
  if (starts(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  // Two letters alone could open a plain text, so there must also be more than the 14 bytes of a
  // BMP file header.
  if (starts(b, "BM"sv) && b.size() > 14) return "image/bmp";
  if (starts(b, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts(b, "OTTO"sv)) return "font/otf";
  if (starts(b, "ftyp"sv, 4)) return "video/mp4";
  if (starts(b, "%PDF"sv)) return "application/pdf";
  if (starts(b, "PK\x03\x04"sv)) return "application/zip";
  if (starts(b, "\x1F\x8B"sv)) return "application/gzip";
  // The literal is split because "\x00a" would be read as a single hex escape that swallows the
  // 'a'.
  if (starts(b, "\x00" "asm"sv)) return "application/wasm";
  return nullptr;
}

// The white-space separated tokens of a policy directive.
std::vector<std::string> split_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !space(text[j])) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Plain scan at each offset; the bound keeps substr inside the text, and a start past the last
// possible match gives npos.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (equal_ci(hay.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

// One attribute of a start tag: its lower-cased name, its value as written,
// and the span of the value (its quotes included; empty at 0 without one).
struct TagAttribute {
  std::string name;
  std::string value;
  std::size_t begin = 0, end = 0;
};

// The attributes of the tag in `tag` from `at` (just after the tag name) to
// its end.
std::vector<TagAttribute> tag_attributes(std::string_view tag, std::size_t at) {
  // Offsets count from the start of `tag`, not from `at`, so a caller that passes a view from the
  // start of the page gets positions in the page.
  std::vector<TagAttribute> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/'; };
  std::size_t i = at;
  while (i < tag.size()) {
    while (i < tag.size() && space(tag[i])) ++i;
    std::size_t n = i;
    while (n < tag.size() && !space(tag[n]) && tag[n] != '=') ++n;
    // Nothing left, or a stray '=' where a name should begin: the list ends here, which also keeps
    // the loop from standing still.
    if (n == i) break;
    TagAttribute a;
    for (std::size_t k = i; k < n; ++k) a.name += lower(tag[k]);
    i = n;
    while (i < tag.size() && space(tag[i]) && tag[i] != '/') ++i;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && space(tag[i]) && tag[i] != '/') ++i;
      a.begin = i;
      // The span takes in the quotes, the value doesn't: in <meta content='x'> the span is 14 to
      // 17 and the value is x. A quote that is never closed runs to the end of the tag.
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        std::size_t close = tag.find(tag[i], i + 1);
        if (close == std::string_view::npos) close = tag.size();
        a.value = std::string(tag.substr(i + 1, close - i - 1));
        i = std::min(close + 1, tag.size());
      } else {
        std::size_t j = i;
        while (j < tag.size() && !space(tag[j])) ++j;
        a.value = std::string(tag.substr(i, j - i));
        i = j;
      }
      // Set only when there was a '=', so an end of 0 tells an attribute without a value from one
      // with an empty value.
      a.end = i;
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace asset_server_detail

// Compares names with their case and returns the first match; the pointer holds only while the
// response's headers stay unchanged.
const std::string* AssetResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

// "/docs/a%20b/?x=1" loses its query, then one trailing slash, is decoded, and loses its leading
// slash, giving "docs/a b". The cut comes before the decoding so that an encoded '?' stays part of
// the name. A '%' without two hex digits after it is kept as it stands.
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
  // SVG is text with no signature to sniff, so its name decides before the bytes are looked at.
  // For other files the bytes win over the extension, and an unknown extension falls back to HTML.
  if (key.ends_with(".svg")) return "image/svg+xml";
  if (const char* sniffed = asset_server_detail::sniff(bytes)) return sniffed;
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  // A dot counts only after the last slash: "/v1.2/readme" has no extension.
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

// Reduces an address to scheme, host and any non-standard port; path and query are dropped. Other
// schemes, an empty host or an unexpected character give nothing, so such an address adds no
// source to the policy.
std::optional<std::string> web_origin(std::string_view address) {
  auto url = whatwg::parse_url(address);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return std::nullopt;
  const std::string& host = url->host;
  bool ipv6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
  // The result is pasted into a policy, where a space would start a new source and a ';' a new
  // directive, so only plain host characters pass. For IPv6 the loop leaves out the brackets at
  // both ends.
  for (std::size_t i = ipv6 ? 1 : 0; i < host.size() - (ipv6 ? 1 : 0); ++i) {
    char c = host[i];
    bool ok = ipv6 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')
                   : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '-');
    if (!ok) return std::nullopt;
  }
  std::string out = url->scheme + "://" + host;
  std::uint16_t standard = url->scheme == "https" ? 443 : 80;
  if (url->port && *url->port != standard) out += ":" + std::to_string(*url->port);
  return out;
}

// Splits the policy into directives, changes the script, image and connect ones, and joins them
// again in their order. Other directives keep their sources; empty ones, as after a closing ';',
// vanish. With no image addresses set, "img-src 'self' https:" becomes "img-src 'self'".
std::string served_policy(std::string_view csp, const std::vector<std::string>& hashes, const PageSettings& page) {
  using asset_server_detail::split_tokens;
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= csp.size()) {
    auto semi = csp.find(';', start);
    auto tokens = split_tokens(csp.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (!tokens.empty()) {
      Directive d{tokens.front(), {}};
      for (char& c : d.name) c = asset_server_detail::lower(c);  // names are case-blind
      d.sources.assign(tokens.begin() + 1, tokens.end());
      directives.push_back(std::move(d));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  auto add_unique = [](std::vector<std::string>& to, const std::string& s) {
    if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(s);
  };
  auto add_origins = [&](Directive& d, const std::vector<std::string>& addresses) {
    // These sources match whole schemes or any host, so the listed origins would narrow nothing
    // while they stayed.
    std::erase_if(d.sources, [](const std::string& s) { return s == "https:" || s == "http:" || s == "*"; });
    for (const auto& a : addresses)
      if (auto o = web_origin(a)) add_unique(d.sources, *o);
  };
  bool has_script = false;
  for (auto& d : directives) {
    if (d.name == "script-src") {
      has_script = true;
      // Keeps only 'self' and hash sources, so 'unsafe-inline' goes and an inline script runs only
      // when its hash is listed.
      std::erase_if(d.sources, [](const std::string& s) { return s != "'self'" && !s.starts_with("'sha"); });
      if (std::find(d.sources.begin(), d.sources.end(), "'self'") == d.sources.end())
        d.sources.insert(d.sources.begin(), "'self'");
      for (const auto& h : hashes) d.sources.push_back(h);
    } else if (d.name == "img-src") {
      add_origins(d, page.images);
    } else if (d.name == "connect-src") {
      add_origins(d, page.connect);
    }
  }
  // Without a directive of its own, script loading would fall back to default-src and the hashes
  // would have no place to stand.
  if (!has_script) {
    directives.push_back({"script-src", {"'self'"}});
    for (const auto& h : hashes) directives.back().sources.push_back(h);
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& src : d.sources) out += " " + src;
  }
  return out;
}

// A browser enforces a meta policy along with the header and a load must pass both, so origins
// added to the header alone would still be blocked. No hashes are passed in here; those already in
// the tag's policy are kept.
std::string with_served_meta_policy(std::string html, const PageSettings& page) {
  using namespace asset_server_detail;
  std::size_t at = 0;
  while ((at = find_ci(html, "<meta", at)) != std::string::npos) {
    std::size_t end = html.find('>', at);
    if (end == std::string::npos) break;
    // The view starts at the beginning of the page, not at the tag, so the spans can be used on
    // `html` directly. Five is the length of "<meta".
    auto attrs = tag_attributes(std::string_view(html).substr(0, end), at + 5);
    const TagAttribute* equiv = nullptr;
    const TagAttribute* content = nullptr;
    for (const auto& a : attrs) {
      if (a.name == "http-equiv") equiv = &a;
      if (a.name == "content") content = &a;
    }
    // An end of 0 means content has no value, so there is no span to replace.
    if (!equiv || !content || content->end == 0 || !equal_ci(equiv->value, "content-security-policy")) {
      at = end;
      continue;
    }
    // Written back in double quotes: the policy's own sources carry single ones.
    std::string replaced = "\"";
    for (char c : served_policy(content->value, {}, page)) replaced += c == '"' ? std::string("&quot;") : std::string(1, c);
    replaced += '"';
    html.replace(content->begin, content->end - content->begin, replaced);
    // The replacement may change the page's length, which makes the old tag end stale; the search
    // goes on right behind the new text.
    at = content->begin + replaced.size();
  }
  return html;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp,
                          std::string_view origin, const PageSettings& page) {
  AssetResponse r;
  std::string path = asset_request_path(request_path);
  if (path.empty()) path = "index.html";
  const AssetEntry* e = nullptr;
  // For "/settings" this tries "/settings", "/settings.html", "/settings/index.html" and at last
  // "/index.html", so a route known only to the front-end still loads the application. The 404
  // below is reached only when the table has no "/index.html" either.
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
  // From here on the key found counts, not the path asked for: a route that fell back to
  // "/index.html" needs that page's type and script hashes.
  r.key = e->key;
  auto bytes = table.lookup(r.key);
  // The entry exists, so a failure here lies in its stored data and is answered with 500, not 404.
  if (!bytes) {
    r.status = 500;
    r.mime = "text/plain";
    r.body = "asset is corrupt";
    return r;
  }
  r.body = std::move(*bytes);
  r.mime = asset_mime_type(r.key, r.body);
  if (r.key.ends_with(".html")) {
    r.headers.emplace_back("Content-Security-Policy", served_policy(csp, table.script_hashes(r.key), page));
    r.body = with_served_meta_policy(std::move(r.body), page);
  }
  return r;
}

}  // namespace kelo
