/*
 * Reduces an absolute URL to its scheme, host and port; user part, path, query and fragment are
 * cut off and not returned. parse_url() cleans the text, cuts it into views at the scheme,
 * authority, "@" and port colon, then hands the host to parse_host() and the port to parse_port().
 * parse_host() reads a bracketed host as IPv6, keeps one of a non-special scheme as written, and
 * takes the others through percent-decoding and domain conversion, then through parse_ipv4() if
 * the last label is a number. The first failure ends the parse.
 */
#include "core/whatwg_url.hpp"

#include "core/url.hpp"

#include <unicode/uidna.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelo::whatwg {

namespace whatwg_url_detail {

// Compares exactly, so the scheme must already be in lower case, as parse_url() passes it.
bool is_special(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than forbidden_host(). A "%" found after decoding comes from a broken escape or from
// "%25", and neither may stand in a domain.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One IPv4 part: decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is no number, so "1..2" fails instead of reading the gap as 0.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    // "010" is 8, while "08" fails because 8 is no octal digit. A lone "0" never gets here and is
    // read as decimal.
    part.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" ends up empty here, and it counts as 0.
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d = hex_digit(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    // The cap is just under 2^40: above the largest limit in parse_ipv4(), 2^32, so the value is
    // still refused, and low enough that the next v * radix cannot wrap 64 bits.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: too large either way
  }
  return v;
}

// Returns at least one part, so callers may use back(): "" gives one empty part, "a." gives "a"
// and "". The parts are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The last label (a trailing empty one dropped) is a number: the host is IPv4.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // Digits alone decide, even where ipv4_number() refuses them: "a.09" counts as a number and then
  // fails in parse_ipv4() instead of passing as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
  const Error bad{"invalid IPv4 address"};
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return bad;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return bad;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return bad;
  }
  // Parts before the last are one byte each; with n parts the last covers the remaining 5 - n
  // bytes. "127.1" has two parts, so the limit is 2^24 and the value is 1 + (127 << 24), written
  // as 127.0.0.1.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return bad;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
         "." + std::to_string(v & 255);
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode err = U_ZERO_ERROR;
  // Opened on the first call and shared by later ones. If opening fails, the null pointer stays
  // and each later call returns the error too.
  static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
  if (!idna) return Error{"invalid international domain name"};
  err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  auto n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                  static_cast<int32_t>(out.size()), &info, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // n is now the length needed; one byte more leaves room for the terminating NUL. err has to be
    // cleared, since ICU functions return at once when it already holds a failure.
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &err);
  }
  // The standard checks neither hyphens nor DNS lengths here.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                     UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // Two separate reports: err tells of a failed call, info.errors of faults in the name, which
  // leave err at success.
  if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return Error{"invalid international domain name"};
  out.resize(static_cast<std::size_t>(n));
  // Needed because empty labels are ignored above: a domain made only of soft hyphens (U+00AD),
  // which the mapping drops, comes out empty.
  if (out.empty()) return Error{"invalid international domain name"};
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, so both brackets are present when the inner text is cut out.
    if (input.back() != ']') return Error{"invalid IPv6 address"};
    std::string inner(input.substr(1, input.size() - 2));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, inner.c_str(), buf) != 1) return Error{"invalid IPv6 address"};
    char text[INET6_ADDRSTRLEN];
    // Writing the address back from its bytes gives different spellings one form:
    // "[0:0:0:0:0:0:0:1]" becomes "[::1]".
    inet_ntop(AF_INET6, buf, text, sizeof text);
    return "[" + std::string(text) + "]";
  }
  if (!special) {
    for (unsigned char c : input) {
      if (forbidden_host(c)) return Error{"invalid domain character"};
    }
    return std::string(input);
  }
  // Decoded before the check, so an escaped delimiter is caught: "a%2Fb" becomes "a/b" and is
  // refused.
  std::string domain = url::percent_decode(input);
  for (unsigned char c : domain) {
    if (c < 0x80 && forbidden_domain(c)) return Error{"invalid domain character"};
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // Checked again because the mapping can turn a non-ASCII character into a forbidden ASCII one,
  // such as the full-width slash U+FF0F into "/".
  for (unsigned char c : *ascii) {
    if (forbidden_domain(c)) return Error{"invalid domain character"};
  }
  // Tested on the converted name, so escaped or full-width digits count as well: "%31.1" becomes
  // "1.1" and then 1.0.0.1.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view port) {
  if (port.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t v = 0;
  for (char c : port) {
    if (!is_digit(c)) return Error{"invalid port number"};
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so v stays below 655360 and cannot wrap however long the text is.
    // Leading zeros pass: "0080" is 80.
    if (v > 65535) return Error{"invalid port number"};
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(v));
}

}  // namespace whatwg_url_detail

Result<Url> parse_url(std::string_view raw) {
  namespace d = whatwg_url_detail;
  if (raw.size() >= 0xFFFFFFFFull) return Error{"URLs more than 4 GB are not supported"};
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  // These three are dropped wherever they stand, so a scheme or host split by a line break is
  // joined again.
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view in = input;

  Url url;
  std::size_t i = 0;
  if (in.empty() || !d::is_alpha(in[0])) return Error{"relative URL without a base"};
  while (i < in.size() && (d::is_alpha(in[i]) || d::is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) {
    ++i;
  }
  if (i >= in.size() || in[i] != ':') return Error{"relative URL without a base"};
  url.scheme.assign(in.substr(0, i));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view rest = in.substr(i + 1);
  const bool special = d::is_special(url.scheme);

  if (url.scheme == "file") return url;  // a path; its host may be empty
  // Slashes of either kind are skipped in any number, even none: "https:example.com" has the host
  // example.com.
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (rest.substr(0, 2) != "//") return url;  // an opaque path, as in mailto:
    rest.remove_prefix(2);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  std::size_t colon = std::string_view::npos;
  // Colons inside brackets belong to the address: in "[::1]:80" the bracket closes at index 4 and
  // the port's colon is at 5. Without brackets the first colon splits, so "a:1:2" leaves "1:2" as
  // the port, which parse_port() refuses.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Error{"invalid IPv6 address"};
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return Error{"invalid IPv6 address"};
      colon = close + 1;
    }
  } else {
    colon = host.find(':');
  }
  if (colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) {
    if (special) return Error{"empty host"};
  } else {
    auto h = d::parse_host(host, special);
    if (!h) return Error{h.error()};
    url.host = std::move(*h);
  }
  auto p = d::parse_port(port);
  if (!p) return Error{p.error()};
  url.port = *p;
  return url;
}

}  // namespace kelo::whatwg
