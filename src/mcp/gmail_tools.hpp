#pragma once
// The built-in mail tools over the Gmail REST API: gmail.search, gmail.read
// and gmail.send, each starting from the user's Google connection.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mcp/tool_services.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace kelo {
class TokenVault;
namespace skills {
struct SkillRegistryCell;
}
}  // namespace kelo

namespace kelo::mcp {

// Inserts the three entries under one hold of the registry's lock.
Task<void> register_gmail_tools(std::shared_ptr<skills::SkillRegistryCell> registry, std::shared_ptr<TokenVault> tokens,
                                std::shared_ptr<const ToolSetContext> context);

Task<Result<nlohmann::json>> gmail_search(std::shared_ptr<TokenVault> tokens,
                                          std::shared_ptr<const ToolSetContext> context, nlohmann::json args);
Task<Result<nlohmann::json>> gmail_read(std::shared_ptr<TokenVault> tokens,
                                        std::shared_ptr<const ToolSetContext> context, nlohmann::json args);
Task<Result<nlohmann::json>> gmail_send(std::shared_ptr<TokenVault> tokens,
                                        std::shared_ptr<const ToolSetContext> context, nlohmann::json args);

// The value of the first header named exactly `name`, else "".
std::string find_header(const nlohmann::json* headers, std::string_view name);
// The body text of a message part: its own data, else a text/plain child
// (searched depth first), else a text/html child. Trees nested deeper than
// kMaxMimeDepth are not followed.
std::string collect_mime_text(const nlohmann::json& part);
inline constexpr int kMaxMimeDepth = 64;

// The message gmail.send hands to the API, before encoding; an error for a
// missing argument or a header value with a line break.
Result<std::string> build_mail_message(const nlohmann::json& args);

}  // namespace kelo::mcp
