/*
 * Turns the arguments of a second launch into events for the page. on_second_instance() passes
 * each argument to deep_link_payload(), which picks the link kind by its prefix, splits the link
 * with parse_link() where its parts are needed, and decodes the query into a JSON object. Anything
 * unrecognised or unparsable yields no payload and so no event.
 */
#include "platform/deep_link.hpp"

#include "core/text.hpp"
#include "platform/shell.hpp"

namespace kelo {

namespace deep_link_detail {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in two passes: first to raw bytes, then to UTF-8 text. "a%2Bb+c" becomes "a+b c"; an
// incomplete or non-hex escape such as "%2" or "%zz" stays as written.
std::string form_decode(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      bytes += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Bytes that are not UTF-8 become U+FFFD, as the query is read as text.
  std::string out;
  // decode_utf8 moves pos forward itself. This has to wait until all escapes are bytes, because
  // one character may span several: "%C3%A9" is a single letter.
  for (std::size_t pos = 0; pos < bytes.size();) text::append_utf8(out, text::decode_utf8(bytes, pos));
  return out;
}

struct ParsedLink {
  std::string path;
  // Unset when the link has no "?"; an empty string when nothing follows it.
  std::optional<std::string> query;
};

// A URL of the form scheme://host/path?query#fragment. Control characters
// and spaces inside the link make it unparsable, as does a host with
// characters a URL host may not carry.
std::optional<ParsedLink> parse_link(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  auto rest = url.substr(sep + 3);
  auto host_end = rest.find_first_of("/?#");
  auto host = rest.substr(0, host_end);
  for (char c : host)
    if (std::string_view("<>@[]\\^|%").find(c) != std::string_view::npos) return std::nullopt;
  ParsedLink link;
  if (host_end == std::string_view::npos) return link;
  auto tail = rest.substr(host_end);
  // The fragment is cut before the search for "?", so a question mark inside it does not start a
  // query.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  auto q = tail.find('?');
  link.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) link.query = std::string(tail.substr(q + 1));
  return link;
}

}  // namespace deep_link_detail

nlohmann::json decode_query(std::string_view query) {
  auto params = nlohmann::json::object();
  std::size_t start = 0;
  // The "<=" admits the empty piece after a trailing "&": start then equals the size, find() fails
  // and the loop ends.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      // Only the first "=" splits, so "a=b=c" gives "b=c" for "a", and a bare "a" gives an empty
      // string.
      auto eq = pair.find('=');
      auto key = deep_link_detail::form_decode(pair.substr(0, eq));
      auto value = eq == std::string_view::npos ? std::string() : deep_link_detail::form_decode(pair.substr(eq + 1));
      params[key] = value;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

std::optional<nlohmann::json> deep_link_payload(std::string_view arg) {
  using namespace deep_link_detail;
  if (arg.starts_with("kelo://checkout/")) {
    auto link = parse_link(arg);
    if (!link) return std::nullopt;
    std::string_view path = link->path;
    while (path.starts_with('/')) path.remove_prefix(1);
    // The path goes out undecoded, with just its leading slashes removed so that the action has a
    // single one after "checkout".
    return nlohmann::json{{"action", "checkout/" + std::string(path)},
                          {"params", link->query ? decode_query(*link->query) : nlohmann::json::object()}};
  }
  if (arg.starts_with("kelo://auth/callback")) {
    auto link = parse_link(arg);
    if (!link) return std::nullopt;
    auto q = link->query ? decode_query(*link->query) : nlohmann::json::object();
    // decode_query() stores strings only, so value() can't meet another type here. A missing token
    // becomes an empty string, and other parameters are dropped.
    return nlohmann::json{{"action", "auth/callback"},
                          {"params",
                           {{"access_token", q.value("access_token", std::string())},
                            {"refresh_token", q.value("refresh_token", std::string())}}}};
  }
  if (arg.starts_with("kelo://connect/return")) {
    return nlohmann::json{{"action", "connect/return"}, {"params", nlohmann::json::object()}};
  }
  return std::nullopt;
}

void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string&) {
  shell.show_and_focus("main");
  for (const auto& arg : args) {
    if (auto payload = deep_link_payload(arg)) shell.emit("kelo_protocol", *payload);
  }
}

}  // namespace kelo
