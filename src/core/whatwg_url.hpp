#pragma once
// The part of the WHATWG URL standard that deciding on a link needs: an
// absolute URL (no base) parsed into its scheme, host and port, with the
// standard's failures as short texts ("relative URL without a base", "empty
// host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid domain character", "invalid international domain
// name", "URLs more than 4 GB are not supported"). Domains go through
// UTS #46 processing as the standard's domain-to-ASCII asks.
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::whatwg {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string host;    // serialised; empty for an opaque path
  std::optional<std::uint16_t> port;
};

Result<Url> parse_url(std::string_view input);

}  // namespace kelo::whatwg
