/*
 * Builds the handlers for the built-in tools and registers each under its name with a JSON schema
 * for its arguments. A handler captures its shared cell, takes that cell's mutex when called, and
 * holds it until the operation ends, so calls on one desktop or one vault run one at a time.
 * `register_into` is the single list of tools: it serves real registration, where a tool is left
 * out if its cell is missing, and the listing of names, where no cell exists at all.
 */
#include "skills/builtin_tools.hpp"

#include "desktop/relay.hpp"
#include "vault/store.hpp"

#include <fmt/format.h>

#include <array>

namespace kelo::skills {

namespace builtin_tools_detail {

json schema(json properties, json required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

json ok_result() { return json{{"ok", true}}; }

}  // namespace builtin_tools_detail

std::string vault_entry_refused(std::string_view key) { return fmt::format("Vault entry not available to tools: {}", key); }

bool vault_path_for_tools(std::string_view key) {
  // Only the part before the first dot counts: "user_profile.name" is allowed, "user_profiles" is
  // not. A key without a dot is compared whole, and an empty key is refused.
  const std::string_view first = key.substr(0, key.find('.'));
  return first == "user_profile" || first == "user_info_extra";
}

namespace builtin_tools_detail {

ToolHandler screenshot_tool(std::shared_ptr<desktop::DesktopCell> desktop, bool active) {
  return make_handler([desktop, active](json) -> Task<Result<json>> {
    // A lambda's captures live in the closure, not in the coroutine frame. This copy keeps the
    // cell alive across the awaits even if the handler is dropped meanwhile, and since the guard
    // is declared after it, the mutex is released before the cell can go.
    auto cell = desktop;
    auto guard = co_await cell->mutex.lock();
    // A placeholder that either branch overwrites, so the error check and the image result are
    // shared by both kinds of screenshot.
    Result<std::string> b64 = Error{};
    if (active) {
      b64 = co_await cell->relay.screenshot_active();
    } else {
      b64 = co_await cell->relay.screenshot();
    }
    if (!b64) co_return Error{b64.error()};
    co_return desktop::image_result(std::move(*b64));
  });
}

}  // namespace builtin_tools_detail

ToolHandler exec_desktop_screenshot(std::shared_ptr<desktop::DesktopCell> desktop) {
  return builtin_tools_detail::screenshot_tool(std::move(desktop), false);
}

ToolHandler exec_desktop_screenshot_active(std::shared_ptr<desktop::DesktopCell> desktop) {
  return builtin_tools_detail::screenshot_tool(std::move(desktop), true);
}

ToolHandler exec_desktop_click(std::shared_ptr<desktop::DesktopCell> desktop) {
  return make_handler([desktop](json args) -> Task<Result<json>> {
    namespace d = builtin_tools_detail;
    // As in the screenshot tool, the frame holds its own reference to the cell. The arguments are
    // read before the lock is taken, so the lock covers only the click.
    auto cell = desktop;
    // Anything but a JSON integer within 64 bits counts as 0.
    const std::int32_t x = desktop::json_low_32(args, "x").value_or(0);
    const std::int32_t y = desktop::json_low_32(args, "y").value_or(0);
    const std::string button = desktop::json_text_or(args, "button", "left");
    auto guard = co_await cell->mutex.lock();
    Status s = co_await cell->relay.click(x, y, button);
    if (!s) co_return Error{s.error()};
    co_return d::ok_result();
  });
}

ToolHandler exec_desktop_type_text(std::shared_ptr<desktop::DesktopCell> desktop) {
  return make_handler([desktop](json args) -> Task<Result<json>> {
    namespace d = builtin_tools_detail;
    auto cell = desktop;
    // Without a "text" argument the fallback is empty text, which still goes to the relay.
    std::string text = desktop::json_text_or(args, "text", "");
    auto guard = co_await cell->mutex.lock();
    Status s = co_await cell->relay.type_text(std::move(text));
    if (!s) co_return Error{s.error()};
    co_return d::ok_result();
  });
}

ToolHandler exec_vault_read(std::shared_ptr<VaultCell> vault) {
  return make_handler([vault](json args) -> Task<Result<json>> {
    auto cell = vault;
    const std::string key = desktop::json_text_or(args, "key", "");
    // Model keys, provider secrets and tokens stay out of the model's reach,
    // whatever a page it reads asks for.
    if (!vault_path_for_tools(key)) co_return Error{vault_entry_refused(key)};
    auto guard = co_await cell->mutex.lock();
    // Capturing by reference works because the coroutine waits for `run_blocking`, so `cell` and
    // `key` outlive the read. The read runs on the cell's worker, with the mutex held throughout.
    auto read = [&cell, &key]() -> Result<json> {
      auto r = cell->vault().get(key);
      if (!r) return Error{fmt::format("Vault error: {}", r.error())};
      // A key with nothing stored is not an error: the result is {"value": null}.
      return json{{"value", r->value_or(json())}};
    };
    co_return co_await run_blocking(cell->worker(), read);
  });
}

// Every call ends in an error whose text tells the caller which name to use instead; the arguments
// are ignored.
ToolHandler exec_mcp_call_tool() {
  return make_handler([](json) -> Task<Result<json>> {
    // Forwarding would run the named tool past its own lease and checks.
    co_return Error{"mcp.call_tool cannot forward calls: call the provider's tool by its own name"};
  });
}

namespace builtin_tools_detail {

// `every`: each tool registered whether or not its cell is given, for its name.
void register_into(SkillRegistry& registry, std::shared_ptr<desktop::DesktopCell> desktop,
                   std::shared_ptr<VaultCell> vault, bool every) {
  namespace d = builtin_tools_detail;
  const json integer = json{{"type", "integer"}};
  const json string = json{{"type", "string"}};
  auto add = [&registry](std::string name, std::string provider, json schema, ToolHandler handler) {
    registry.register_tool(RegisteredTool{std::move(name), std::move(provider), std::move(schema), std::move(handler)});
  };
  // With `every` set the cells may be null. The handlers merely store the pointer while being
  // built and use it when called, so such a registry may be asked for names but its desktop and
  // vault tools must not be run.
  if (desktop || every) {
    add("desktop.screenshot", "desktop", d::schema(json::object(), json::array()), exec_desktop_screenshot(desktop));
    add("desktop.screenshot_active", "desktop", d::schema(json::object(), json::array()),
        exec_desktop_screenshot_active(desktop));
    // The default here repeats the "left" fallback in `exec_desktop_click`; change both together.
    json button = {{"type", "string"}, {"enum", {"left", "right", "middle"}}, {"default", "left"}};
    add("desktop.click", "desktop", d::schema({{"x", integer}, {"y", integer}, {"button", button}}, {"x", "y"}),
        exec_desktop_click(desktop));
    add("desktop.type_text", "desktop", d::schema({{"text", string}}, {"text"}), exec_desktop_type_text(desktop));
  }
  if (vault || every) add("vault.read", "vault", d::schema({{"key", string}}, {"key"}), exec_vault_read(vault));
  // Registered in all cases, since it depends on no cell.
  add("mcp.call_tool", "mcp",
      d::schema({{"provider_id", string}, {"tool_name", string}, {"args", json{{"type", "object"}}}},
                {"provider_id", "tool_name", "args"}),
      exec_mcp_call_tool());
}

}  // namespace builtin_tools_detail

void register_builtin_tools(SkillRegistry& registry, std::shared_ptr<desktop::DesktopCell> desktop,
                            std::shared_ptr<VaultCell> vault) {
  // Passing false keeps any tool without its cell out of the registry, so no handler with a null
  // cell can be reached from it.
  builtin_tools_detail::register_into(registry, std::move(desktop), std::move(vault), false);
}

std::vector<std::string> builtin_tool_names() {
  // The registry is local and gone on return, so its null-cell handlers are never called. Taking
  // the names from the same registration code keeps this list in step with the real tools.
  SkillRegistry registry;
  builtin_tools_detail::register_into(registry, nullptr, nullptr, true);
  return registry.tool_names();
}

}  // namespace kelo::skills
