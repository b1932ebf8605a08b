#pragma once
// The built-in Plaid tools over the Plaid API: institutions, Link, and the
// account data of linked items. Every call reads the user's Plaid developer
// credentials afresh from the "plaid" connection.
//
// An item's access token never reaches the agent: the exchange keeps it in
// the vault under `plaid.items.<item_id>` and answers "plaid-item:<item_id>"
// in its place; the account tools turn that reference back into the token.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mcp/tool_services.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace kelo {
class TokenVault;
class VaultCell;
namespace skills {
struct SkillRegistryCell;
}
}  // namespace kelo

namespace kelo::mcp {

// Inserts the eight entries, each under a hold of the registry's lock of its
// own. Reads no credentials: a call without usable ones fails by itself.
Task<void> register_plaid_tools(std::shared_ptr<TokenVault> tokens, std::shared_ptr<skills::SkillRegistryCell> registry,
                                std::shared_ptr<VaultCell> vault, std::shared_ptr<const ToolSetContext> context);

// What the agent holds in place of an item's access token.
inline constexpr std::string_view kPlaidItemPrefix = "plaid-item:";
// Item ids the vault keeps: one or more of [A-Za-z0-9_-].
bool is_plaid_item_id(std::string_view id);
// "plaid.items.<item_id>"
std::string plaid_item_path(std::string_view item_id);

}  // namespace kelo::mcp
