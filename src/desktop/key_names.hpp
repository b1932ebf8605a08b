#pragma once
#include "desktop/backend.hpp"

#include <string_view>

namespace kelo::desktop {

// Matched whole after lower-casing; any other name is its first character as
// given (case kept), the empty name a space.
DesktopKey parse_key_name(std::string_view name);

// The first character of UTF-8 text; a broken sequence gives U+FFFD, the
// length consumed goes to `used`.
char32_t first_code_point(std::string_view text, std::size_t* used = nullptr);

}  // namespace kelo::desktop
