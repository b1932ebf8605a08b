#pragma once
// The tools every run has: the desktop tools over the shared desktop
// controller, `vault.read` over the shared vault, and `mcp.call_tool`.
#include "skills/registry.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kelo {
class VaultCell;
namespace desktop {
struct DesktopCell;
}
}  // namespace kelo

namespace kelo::skills {

// "Vault entry not available to tools: {}"
std::string vault_entry_refused(std::string_view key);
// Only what the user keeps for the agent: `user_profile`, `user_info_extra`
// and the paths below them.
bool vault_path_for_tools(std::string_view key);

ToolHandler exec_desktop_screenshot(std::shared_ptr<desktop::DesktopCell> desktop);
ToolHandler exec_desktop_screenshot_active(std::shared_ptr<desktop::DesktopCell> desktop);
ToolHandler exec_desktop_click(std::shared_ptr<desktop::DesktopCell> desktop);
ToolHandler exec_desktop_type_text(std::shared_ptr<desktop::DesktopCell> desktop);
ToolHandler exec_vault_read(std::shared_ptr<VaultCell> vault);
ToolHandler exec_mcp_call_tool();

void register_builtin_tools(SkillRegistry& registry, std::shared_ptr<desktop::DesktopCell> desktop,
                            std::shared_ptr<VaultCell> vault);

// The names `register_builtin_tools` gives with both cells present, without
// building their handlers' cells: start-up lets the node's commands through
// before those cells exist.
std::vector<std::string> builtin_tool_names();

}  // namespace kelo::skills
