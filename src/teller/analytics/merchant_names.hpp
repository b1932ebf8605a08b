#pragma once
// One comparable merchant name from the many forms a bank description takes:
// no processor prefix, no store numbers or punctuation, no trailing legal form.
#include <string>
#include <string_view>

namespace kelo::teller {

// Empty when the description holds no ASCII letter; callers treat that as a
// transaction without a merchant.
std::string normalize_merchant_name(std::string_view description);

}  // namespace kelo::teller
