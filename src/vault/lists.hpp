#pragma once
// Small list operations on the vault's content: dotted paths, entry names,
// recovery-code lists.
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelo {

using VaultEntries = std::unordered_map<std::string, nlohmann::json>;

// The segments between the dots; empty segments count like any other.
std::vector<std::string_view> split_on_dots(std::string_view path);

// A path a value may be written at: not empty, and no segment empty (so no
// leading, trailing or doubled dot, and no "." or ".." anywhere).
// "Empty field path", else "Invalid field path '…': a segment between dots is empty".
Status check_field_path(std::string_view path);

// Names of the top-level entries that begin with `prefix` (byte-wise), in the
// map's own order.
std::vector<std::string> collect_vault_entry_names(const VaultEntries& entries, std::string_view prefix);

// The list without every code equal to `code` (exact bytes), order kept.
std::vector<std::string> remove_recovery_code(std::vector<std::string> codes, std::string_view code);

}  // namespace kelo
