#pragma once
// Pieces of addresses built from outside input.
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelo::url {

// One path segment: every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~)
// percent-encoded, so "/", "?" and "#" can't leave the segment; a segment of
// dots alone ("." or "..") is encoded whole, as it would climb the path.
std::string encode_path_segment(std::string_view segment);

// One query value: every byte but the unreserved ones percent-encoded, so
// "&", "=", "+", "#" and spaces stay inside the value.
std::string encode_query_value(std::string_view value);

// "%" with two hexadecimal digits becomes their byte; anything else stays.
std::string percent_decode(std::string_view value);

// The query of a request target or URL (after its first "?", up to the next
// "?" or the end) as a map: pieces split at "&", each at its first "=";
// pieces without "=" skipped; names kept as written; values percent-decoded
// ("+" stays "+"), or kept as written when the decoded bytes are not UTF-8;
// a later name replaces an earlier one. Never fails.
std::unordered_map<std::string, std::string> parse_query_string(std::string_view target);

}  // namespace kelo::url
