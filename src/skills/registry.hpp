#pragma once
// The tool registry: the one map through which the agent reaches every tool.
// Every tool set puts its tools in; the gateway's tool calls, the runner's
// native steps, the planner's catalogue and the node's command list read it.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelo {
class VaultCell;
namespace desktop {
struct DesktopCell;
}
}  // namespace kelo

namespace kelo::skills {

using json = nlohmann::json;

// One invocation per call; the same handler may run several times at once.
using ToolFn = std::function<Task<Result<json>>(json args)>;
using ToolHandler = std::shared_ptr<const ToolFn>;

inline ToolHandler make_handler(ToolFn fn) { return std::make_shared<const ToolFn>(std::move(fn)); }

// A tool that needs to know which task calls it (to ask the user on that
// task's behalf): called with the task id the dispatcher checked the call for.
using TaskToolFn = std::function<Task<Result<json>>(std::string task_id, json args)>;
using TaskToolHandler = std::shared_ptr<const TaskToolFn>;

struct RegisteredTool {
  std::string name;          // always the map key
  std::string provider_id;   // the tool set: "meta", "desktop", "vault", "teller", …
  json input_schema;         // a bare JSON Schema, or {name, description, parameters}
  ToolHandler handler;
  std::uint8_t flag = 0;
  // When set, what a task's call runs instead of `handler`.
  TaskToolHandler task_handler = nullptr;
};

// The desktop., vault., tools.list and mcp.call_tool entries.
bool is_builtin_tool_name(std::string_view name);
// {name, description, parameters} as listings show a tool: the definition's
// description when it is a text, else ""; its parameters when present, else
// an empty object schema.
json tool_listing_entry(const std::string& name, const json& definition);

// "Tool not found: {}"
std::string tool_not_found(std::string_view name);

// Every operation is quick and runs under the registry's lock.
class SkillRegistry {
 public:
  // A name already present is replaced.
  void register_tool(RegisteredTool tool);
  void unregister_tool(std::string_view name);
  bool has_tool(std::string_view name) const;
  // A copy of the entry's input schema.
  std::optional<json> tool_parameters(std::string_view name) const;
  // The handler to run, or null when no tool has that name.
  ToolHandler handler_of(std::string_view name) const;
  TaskToolHandler task_handler_of(std::string_view name) const;
  // In the map's own iteration order.
  std::vector<std::string> tool_names() const;
  // {name, input_schema} per entry.
  std::vector<json> tool_catalog() const;
  // {name, description, parameters} of the desktop., vault., tools.list and
  // mcp.call_tool entries.
  std::vector<json> builtin_tool_specs_json() const;
  std::size_t size() const { return tools_.size(); }

 private:
  std::unordered_map<std::string, RegisteredTool> tools_;
};

// The registry behind its lock, as the application state shares it.
struct SkillRegistryCell {
  AsyncMutex mutex;
  SkillRegistry registry;
};

// The registry with the built-in tools every start has: the desktop tools
// when given the controller, `vault.read` when given the vault.
SkillRegistry build_skill_registry(std::shared_ptr<desktop::DesktopCell> desktop = nullptr,
                                   std::shared_ptr<VaultCell> vault = nullptr);

// Runs the named tool: the handler is looked up under the registry's lock and
// run after the lock is released, so a tool that itself reads the registry
// (`tools.list`) or takes long never holds up registrations and other calls.
// The desktop., vault., tools.list and mcp.call_tool entries.
bool is_builtin_tool_name(std::string_view name);
// {name, description, parameters} as listings show a tool: the definition's
// description when it is a text, else ""; its parameters when present, else
// an empty object schema.
json tool_listing_entry(const std::string& name, const json& definition);

// "Tool not found: {}" when no tool has the name.
Task<Result<json>> find_tool(SkillRegistryCell& cell, std::string name, json args);
// The same for a call made for `task_id`: the tool's task handler when it has one.
Task<Result<json>> find_tool_for_task(SkillRegistryCell& cell, std::string name, std::string task_id, json args);

}  // namespace kelo::skills
