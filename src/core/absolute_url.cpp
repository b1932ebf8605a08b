/*
 * Parses and extends absolute URLs on top of libcurl's URL API. Both parse_absolute and
 * with_query_params go through one strict parse step, so they refuse the same texts with curl's
 * own message. The first reads the parts out of the curl handle, and origin_of joins them again;
 * the second uses the parse only as a check and edits the original text.
 */
#include "core/absolute_url.hpp"

#include "core/http_client.hpp"

#include <curl/curl.h>

#include <memory>

namespace kelo::url {

namespace absolute_url_detail {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Any failure, a part the URL lacks included, comes back as an empty optional. curl allocates the
// string, so it is copied and then released with curl_free.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// A text without a scheme, such as "example.com/x", is an error, while schemes that curl cannot
// transfer are accepted. The copy is there because curl needs a terminated string and a
// string_view need not be one.
Result<UrlHandle> parse(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return Error{"out of memory"};
  std::string owned(text);
  // Only absolute URLs: no scheme guessing, and nothing but the text given.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error{curl_url_strerror(rc)};
  return u;
}

}  // namespace absolute_url_detail

namespace aud = absolute_url_detail;

Result<AbsoluteUrl> parse_absolute(std::string_view text) {
  auto u = aud::parse(text);
  if (!u) return Error{u.error()};
  AbsoluteUrl out;
  out.scheme = aud::part(u->get(), CURLUPART_SCHEME).value_or("");
  out.host = aud::part(u->get(), CURLUPART_HOST).value_or("");
  auto written = aud::part(u->get(), CURLUPART_PORT);
  auto fallback = aud::part(u->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  bool is_default = false;
  if (written && fallback) {
    // The default port alone: ask what the scheme's default is.
    auto probe = aud::parse(out.scheme + "://h/");
    if (probe) is_default = aud::part(probe->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) == written;
  }
  if (written && !is_default) out.port = written;
  out.text = aud::part(u->get(), CURLUPART_URL).value_or(std::string(text));
  return out;
}

std::string origin_of(const AbsoluteUrl& url) {
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += ":" + *url.port;
  return out;
}

Result<std::string> with_query_params(std::string_view text,
                                      const std::vector<std::pair<std::string, std::string>>& params) {
  if (auto u = aud::parse(text); !u) return Error{u.error()};
  // The text as given, the parameters after its query and before a fragment.
  std::string_view fragment;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    fragment = text.substr(hash);
    text = text.substr(0, hash);
  }
  std::string out(text);
  char sep = '?';
  if (auto q = text.find('?'); q != std::string_view::npos) {
    sep = (q + 1 == text.size() || text.back() == '&') ? '\0' : '&';
  }
  for (const auto& [name, value] : params) {
    if (sep) out += sep;
    out += http::form_encode(name) + "=" + http::form_encode(value);
    sep = '&';
  }
  out += fragment;
  return out;
}

}  // namespace kelo::url
