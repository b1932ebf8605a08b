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

using QueryMap = std::unordered_map<std::string, std::string>;

// The query of a request target or address: the text between its first "?"
// and the next "?" (or the end), split at "&", each piece at its first "="
// (pieces without one are skipped). Keys stay as written; values are
// percent-decoded ("+" stays "+", a "%" without two hex digits stays), and a
// value that would decode to bytes that are not UTF-8 is kept undecoded. A
// later key replaces an earlier one. No "?" gives an empty map.
QueryMap parse_query_string(std::string_view target);

// The same reading of a query text without its "?" (a form-encoded body).
QueryMap parse_form_pairs(std::string_view query);

// "%" and two hex digits of either case become that byte; anything else stays.
std::string percent_decode(std::string_view text);

// One query value: the same unreserved bytes kept, every other byte
// percent-encoded with upper-case hex (a space is %20).
std::string encode_query_value(std::string_view value);

}  // namespace kelo::url
