/*
 * Builds the fixed application context: version, window, content policy, plug-in settings,
 * capability table and an icon computed pixel by pixel. The version parser reports bad text as an
 * error value, which the builder turns into an exception, so a bad constant stops the start.
 */
#include "platform/app_context.hpp"

#include "kelo_build_config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>


namespace kelo {

const char* const kContentSecurityPolicy =
    "default-src 'self' http://ipc.localhost; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https:; connect-src 'self' http://ipc.localhost https: wss: ws:; font-src 'self' data:; "
    "frame-ancestors 'none'";

namespace app_context_detail {

// Takes "0" but not "01". The limit of nine digits keeps the value at 999999999 or less, so the
// sum can't overflow a 32-bit unsigned. On a bad character `out` holds the digits read so far, so
// it counts only when the result is true.
bool parse_number(std::string_view s, unsigned& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 9) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + unsigned(c - '0');
  }
  return true;
}

// Checks each part between dots; a trailing dot leaves an empty last part, which is refused. With
// the flag set "rc.01" fails for its leading zero, while a build text may carry it.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    if (numeric_no_leading_zero && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace app_context_detail

std::string SemVer::text() const {
  auto s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<SemVer> parse_semver(std::string_view text) {
  using namespace app_context_detail;
  Error bad{fmt::format("invalid semantic version: {}", text)};
  SemVer v;
  // The build text goes first because it may itself hold a '-', then the pre-release because it
  // may hold dots. "2.0.0-rc.1+abc" gives "abc", then "rc.1", then the core "2.0.0".
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return bad;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return bad;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad;
  if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch))
    return bad;
  return v;
}

std::vector<std::uint8_t> draw_window_icon(int size) {
  // A rounded square in the product's indigo with a light ring: recognisable
  // in a task bar at 32 px.
  std::vector<std::uint8_t> px(std::size_t(size) * size * 4);
  double c = (size - 1) / 2.0, r = size * 0.46;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Distance beyond a straight inner square, which rounds the corners. At size 32 the centre
      // is 15.5 and r is 14.72; on a middle row, column 0 lies 7.40 out, past the limit of 6.62,
      // and stays zero, while column 1 lies 6.40 out and is painted.
      double dx = std::max(std::abs(x - c) - r * 0.55, 0.0), dy = std::max(std::abs(y - c) - r * 0.55, 0.0);
      double corner = std::sqrt(dx * dx + dy * dy);
      double ring = std::abs(std::hypot(x - c, y - c) - r * 0.5);
      auto* p = &px[(std::size_t(y) * size + x) * 4];
      if (corner > r * 0.45) continue;  // transparent outside
      bool light = ring < size / 16.0;
      p[0] = light ? 0xEE : 0x46;
      p[1] = light ? 0xF2 : 0x5F;
      p[2] = light ? 0xFF : 0xFF;
      p[3] = 0xFF;
    }
  }
  return px;
}

AppContext build_app_context() {
  AppContext ctx;
  auto version = parse_semver("1.0.25");
  if (!version) throw std::runtime_error(version.error());
  ctx.version = *version;
  ctx.windows.push_back(WindowConfig{});
  ctx.csp = kContentSecurityPolicy;
  if (!ctx.dev_url.starts_with("http://") && !ctx.dev_url.starts_with("https://"))
    throw std::runtime_error("invalid development URL");
  // The formatter halves the braces, so the endpoint keeps a literal {{target}} in its path.
  ctx.plugin_config = {
      {"updater",
       {{"endpoints", {fmt::format("https://{}/updates/{{{{target}}}}/latest.json", KELO_UPDATE_HOST)}},
        {"pubkey", KELO_UPDATER_PUBKEY}}},
      {"deep-link", {{"desktop", {{"schemes", {ctx.deep_link_scheme}}}}}},
  };
  ctx.capabilities = std::make_shared<const Capabilities>(Capabilities::application());
  ctx.icon_rgba = draw_window_icon(32);
  return ctx;
}

}  // namespace kelo
