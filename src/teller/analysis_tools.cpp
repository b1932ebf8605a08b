/*
 * Answers three analysis requests over a user's transactions. Each tool awaits the same fetch,
 * hands a fetch error back unchanged, and otherwise passes the transactions to one synchronous
 * analysis whose JSON becomes the result. The last_four text and the count for the fetch are read
 * from the tool arguments.
 */
#include "teller/analytics/recurring.hpp"
#include "teller/analytics/spending.hpp"
#include "teller/analytics/suspicious.hpp"
#include "teller/client.hpp"
#include "teller/tools.hpp"

namespace kelo::teller {

namespace analysis_tools_detail {

// A plain whole number below 250 (0 included); anything else 250.
std::uint32_t analysis_count(const json& args) {
  if (!args.is_object()) return 250;
  auto it = args.find("count");
  if (it == args.end()) return 250;
  // Compared in 64 bits before narrowing, so 4294967301 yields 250 instead of wrapping to 5.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() < 250) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0 && v < 250) return static_cast<std::uint32_t>(v);
  }
  return 250;
}

// `args` is a reference held across the await; it stays valid because each caller awaits from a
// coroutine frame that owns the object.
Task<Result<std::vector<json>>> fetch_for(VaultHandle vault, EnvHandle env, const json& args) {
  co_return co_await fetch_all_transactions(*vault, *env, nonempty_text_arg(args, "last_four"), analysis_count(args));
}

}  // namespace analysis_tools_detail

namespace aad = analysis_tools_detail;

Task<Result<json>> teller_analyze_spending_tool(VaultHandle vault, EnvHandle env, json args) {
  auto from = text_arg(args, "from_date");
  auto to = text_arg(args, "to_date");
  auto items = co_await aad::fetch_for(std::move(vault), std::move(env), args);
  if (!items) co_return Error{items.error()};
  std::optional<std::string_view> from_view;
  std::optional<std::string_view> to_view;
  // The views point into `from` and `to`, which live in this frame until the analysis has
  // returned.
  if (from) from_view = *from;
  if (to) to_view = *to;
  co_return spending_by_category(*items, from_view, to_view);
}

Task<Result<json>> teller_detect_recurring_tool(VaultHandle vault, EnvHandle env, json args) {
  auto items = co_await aad::fetch_for(std::move(vault), std::move(env), args);
  if (!items) co_return Error{items.error()};
  co_return detect_recurring_charges(*items);
}

Task<Result<json>> teller_detect_suspicious_tool(VaultHandle vault, EnvHandle env, json args) {
  auto items = co_await aad::fetch_for(std::move(vault), std::move(env), args);
  if (!items) co_return Error{items.error()};
  co_return detect_suspicious_transactions(*items);
}

}  // namespace kelo::teller
