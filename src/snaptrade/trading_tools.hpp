#pragma once
// The twelve trading tools of the provider "snaptrade": their bodies, and
// their registration in the tool registry at start-up.
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace kelo {
class VaultCell;
class TokenVault;
namespace skills {
struct SkillRegistryCell;
}
}  // namespace kelo

namespace kelo::snaptrade {

using json = nlohmann::json;
struct Services;
class OrderGate;

Task<Result<json>> list_accounts_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens);
Task<Result<json>> get_positions_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                      json args);
Task<Result<json>> get_orders_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens, json args);
Task<Result<json>> get_quote_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens, json args);
Task<Result<json>> place_order_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                    std::shared_ptr<OrderGate> gate, json args);
Task<Result<json>> cancel_order_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                     json args);
Task<Result<json>> cancel_order_by_symbol_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                               json args);
// `task_id`: the task whose call asks for the confirmation.
Task<Result<json>> execute_pending_order_tool(std::shared_ptr<OrderGate> gate, std::string task_id = {});
Task<Result<json>> discard_pending_order_tool(std::shared_ptr<OrderGate> gate);
Task<Result<json>> analyze_trades_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                       json args);
Task<Result<json>> detect_patterns_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                        json args);
Task<Result<json>> close_position_tool(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                       std::shared_ptr<OrderGate> gate, json args);

// The {name, description, parameters} definitions, in registration order.
json trading_tool_definitions();

// All twelve under one hold of the registry's lock; no credentials are read.
Task<void> register_snaptrade_tools(std::shared_ptr<VaultCell> vault, std::shared_ptr<TokenVault> tokens,
                                    std::shared_ptr<skills::SkillRegistryCell> registry,
                                    std::shared_ptr<Services> services);

}  // namespace kelo::snaptrade
