#pragma once
// Answers the window's requests to the embedded origin from an asset table:
// front-end routes fall back to the entry page, HTML carries the policy with
// the script hashes, every response names the window's origin for CORS.
#include "platform/assets.hpp"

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

// The configured policy with the hashes added to script-src.
std::string policy_with_hashes(std::string_view csp, const std::vector<std::string>& hashes);

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp,
                          std::string_view origin);

}  // namespace kelo
