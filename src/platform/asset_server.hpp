#pragma once
// Answers the window's requests to the embedded origin from an asset table:
// front-end routes fall back to the entry page, HTML carries the policy with
// the script hashes and the outside origins of the page settings (in the
// header and in the page's own policy element), every response names the
// window's origin for CORS.
#include "platform/assets.hpp"
#include "platform/page_settings.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string key;  // the asset served

  const std::string* header(std::string_view name) const;
};

// "/a%2Db/" -> "a-b": query and fragment dropped, one trailing "/" dropped,
// percent escapes decoded, the leading "/" dropped.
std::string asset_request_path(std::string_view request_path);

// The MIME type for a served key and its leading bytes.
std::string asset_mime_type(std::string_view key, std::string_view bytes);

// "HTTPS://Example.com:8443/a?b" -> "https://example.com:8443": the scheme,
// host and port of an http(s) address (a default port dropped); nothing for
// any other scheme, a malformed address, or a host that is not plain letters,
// digits, dots and hyphens or a bracketed IPv6 address.
std::optional<std::string> web_origin(std::string_view address);

// A policy as served: script-src reduced to 'self' and hash sources, then
// `hashes` added; img-src and connect-src without their scheme-wide sources
// ("https:", "http:", "*"), then the origins of the page's image and fetch
// addresses added. Other directives stay as written; a missing script-src is
// added, missing img-src and connect-src are not.
std::string served_policy(std::string_view csp, const std::vector<std::string>& hashes, const PageSettings& page);

// The page with the content of each policy meta element served as above
// (no hashes added); everything else byte for byte.
std::string with_served_meta_policy(std::string html, const PageSettings& page);

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp,
                          std::string_view origin, const PageSettings& page = {});

}  // namespace kelo
