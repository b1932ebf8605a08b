#pragma once
// Pieces of addresses built from outside input.
#include <string>
#include <string_view>

namespace kelo::url {

// One path segment: every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~)
// percent-encoded, so "/", "?" and "#" can't leave the segment; a segment of
// dots alone ("." or "..") is encoded whole, as it would climb the path.
std::string encode_path_segment(std::string_view segment);

// One query value: the same unreserved bytes kept, every other byte
// percent-encoded with upper-case hex (a space is %20).
std::string encode_query_value(std::string_view value);

}  // namespace kelo::url
