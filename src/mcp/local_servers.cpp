/*
 * Keeps local tool servers as vault records and turns an approved one into a program, arguments
 * and environment to start. A server is added, then approved by storing a copy of what it runs,
 * and local_launch refuses it until then. Catalogue entries are handled apart: a package gets an
 * install command only when it is pinned to one exact version. An npx server whose package has a
 * vetted lock is installed from that lock and run with node; other servers start their command as
 * found on the path. Each vault step takes the vault's lock for itself.
 */
#include "mcp/local_servers.hpp"

#include "core/paths.hpp"
#include "mcp/provider_catalog_data.hpp"
#include "mcp/token_vault.hpp"
#include "models/connection.hpp"
#include "models/providers.hpp"
#include "vault/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kelo::mcp {

using nlohmann::json;

namespace local_servers_detail {

// The name enters the dotted path as it is, so check_name has to run before.
std::string record_path(const std::string& name) { return "mcp.local_servers." + name; }

// The rule also rules out "=", which would shift the border between name and value in the
// "name=value" texts local_launch builds. The casts matter because isalpha and isalnum are
// undefined for negative char values.
bool is_env_name(const std::string& name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Variables that would run code of their own choosing inside the server (a
// library preloaded, a script run at start-up) or move what the approved
// command names: never taken from a stored environment.
bool steers_the_runtime(const std::string& name) {
  // Matched exactly and by case. HOME and PATH are set by local_launch itself, so refusing them
  // also keeps those two values from being replaced.
  static constexpr std::string_view kExact[] = {"PATH",          "HOME",       "NODE_OPTIONS", "NODE_PATH",
                                                "PYTHONSTARTUP", "PYTHONPATH", "PYTHONHOME",   "BASH_ENV",
                                                "ENV",           "IFS",        "NPM_CONFIG_PREFIX"};
  if (std::find(std::begin(kExact), std::end(kExact), name) != std::end(kExact)) return true;
  // The prefixes cover the dynamic loader's variables, such as LD_PRELOAD and
  // DYLD_INSERT_LIBRARIES.
  return name.starts_with("LD_") || name.starts_with("DYLD_");
}

Status check_name(const std::string& name) {
  if (name.empty()) return Error{"Server name must not be empty"};
  return check_provider_id(name);
}

json to_record(const LocalServer& s) {
  json r{{"args", s.args}, {"command", s.command}, {"env", s.env}};
  // Left out when there is none, so a record without the member reads back as not approved.
  if (s.approved) r["approved"] = *s.approved;
  return r;
}

// A record of the wrong shape gives nothing, which get_local_server hands on as "no such server"
// and not as an error. All of command, args and env must be present, even when empty.
std::optional<LocalServer> from_record(const json& r) {
  if (!r.is_object()) return std::nullopt;
  LocalServer s;
  try {
    s.command = r.at("command").get<std::string>();
    s.args = r.at("args").get<std::vector<std::string>>();
    s.env = r.at("env").get<std::map<std::string, std::string>>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (auto a = r.find("approved"); a != r.end()) s.approved = *a;
  return s;
}

// The lambda refers to this coroutine's locals. Awaiting it keeps the frame, and with it the
// locals and the lock, alive until the worker is done.
Task<Status> store(VaultCell& vault, const std::string& name, const LocalServer& server) {
  auto guard = co_await vault.mutex.lock();
  Vault& v = vault.vault();
  auto path = record_path(name);
  auto value = to_record(server);
  co_return co_await run_blocking(vault.worker(), [&v, &path, &value] { return v.set(path, std::move(value)); });
}

}  // namespace local_servers_detail

namespace lsd = local_servers_detail;

// The approval covers the names of the environment variables but not their values, so a replaced
// key keeps it and an added variable does not. The map yields the names sorted, so the order in
// which they were typed makes no difference.
json LocalServer::what_runs() const {
  json names = json::array();
  for (const auto& [k, v] : env) names.push_back(k);
  return json{{"args", args}, {"command", command}, {"env", std::move(names)}};
}

// Joined without quoting: a text to show, not one to hand to a shell. The launch passes the
// arguments as separate items.
std::string LocalServer::command_line() const {
  std::string line = command;
  for (const auto& a : args) line += " " + a;
  return line;
}

namespace local_servers_detail {

// Digits and dots, with a pre-release or build part: one version, not a range.
bool exact_version(std::string_view v) {
  // "1.2.3" and "1.2.3-beta.1" pass; "1.2", "1..3", "^1.2.3" and "latest" do not.
  std::size_t dots = 0;
  std::size_t i = 0;
  // Stops at the first "-" or "+"; what follows is not examined.
  for (; i < v.size() && v[i] != '-' && v[i] != '+'; ++i) {
    if (v[i] == '.') {
      if (i == 0 || v[i - 1] == '.') return false;
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(v[i]))) {
      return false;
    }
  }
  // Two dots mean three numbers, and the last test refuses a trailing dot as in "1.2.".
  return dots == 2 && i > 0 && v[i - 1] != '.';
}

}  // namespace local_servers_detail

// Gives nothing for an entry that is not a local server, has no package or names a version that is
// not exact. The npm package is the one considered when both kinds are set.
std::optional<PackagePin> pinned_package(const models::ProviderConfig& entry) {
  if (entry.transport != models::Transport::Stdio) return std::nullopt;
  // npm pins with the last "@" (a scope's "@" comes first), PyPI with "==".
  auto split = [](const std::string& spec, std::size_t at, std::size_t mark, const char* registry)
      -> std::optional<PackagePin> {
    // Position 0 is the "@" of a scope: "@scope/tool" has no version and counts as unpinned.
    if (at == std::string::npos || at == 0) return std::nullopt;
    PackagePin pin{registry, spec.substr(0, at), spec.substr(at + mark)};
    if (!local_servers_detail::exact_version(pin.version)) return std::nullopt;
    return pin;
  };
  if (entry.npm_package) return split(*entry.npm_package, entry.npm_package->rfind('@'), 1, "npm");
  if (entry.pypi_package) return split(*entry.pypi_package, entry.pypi_package->find("=="), 2, "PyPI");
  return std::nullopt;
}

std::string install_origin(const models::ProviderConfig& entry) {
  auto pin = pinned_package(entry);
  if (!pin) return {};
  return fmt::format("Downloaded from the {} registry: {}, version {}", pin->registry, pin->name, pin->version);
}

// An empty text means there is nothing to explain: the entry is not a packaged local server, or
// its package is pinned.
std::string one_click_unavailable(const models::ProviderConfig& entry) {
  if (entry.transport != models::Transport::Stdio || (!entry.npm_package && !entry.pypi_package)) return {};
  if (pinned_package(entry)) return {};
  const std::string& package = entry.npm_package ? *entry.npm_package : *entry.pypi_package;
  return fmt::format(
      "Not available for one-click connection: Kelo has not checked who publishes {}. You can still add a local "
      "server of your own by its command.",
      package);
}

std::vector<std::string> install_command(const models::ProviderConfig& entry) {
  if (entry.transport != models::Transport::Stdio) return {};
  if (entry.npm_package || entry.pypi_package) {
    auto pin = pinned_package(entry);
    // An unpinned package ends here and does not fall back to the entry's own command.
    if (!pin) return {};
    // "-y" keeps npx from waiting for a yes before it installs.
    if (pin->registry == "npm") return {"npx", "-y", pin->name + "@" + pin->version};
    return {"uvx", pin->name + "==" + pin->version};
  }
  // Only for entries without a package: the command is taken as the catalogue lists it.
  if (entry.command) {
    std::vector<std::string> out{*entry.command};
    out.insert(out.end(), entry.command_args.begin(), entry.command_args.end());
    return out;
  }
  return {};
}

// Checks everything before the vault is touched, then replaces any earlier record of that name as
// a whole, environment included.
Task<Result<json>> add_local_server(VaultCell& vault, std::string name, std::string command,
                                    std::vector<std::string> args, json env) {
  if (Status s = lsd::check_name(name); !s) co_return Error{s.error()};
  if (command.empty()) co_return Error{"Command must not be empty"};
  // Programs receive arguments as C strings, which end at the first NUL, so what ran would differ
  // from what was approved.
  auto has_nul = [](const std::string& t) { return t.find('\0') != std::string::npos; };
  if (has_nul(command) || std::any_of(args.begin(), args.end(), has_nul)) {
    co_return Error{"Command must not contain NUL characters"};
  }
  LocalServer server;
  server.command = std::move(command);
  server.args = std::move(args);
  // Null stands for no environment at all.
  if (!env.is_null() && !env.is_object()) co_return Error{"env must be an object of texts"};
  if (env.is_object()) {
    for (const auto& [k, v] : env.items()) {
      if (!v.is_string()) co_return Error{"env must be an object of texts"};
      if (!lsd::is_env_name(k)) co_return Error{fmt::format("Not an environment variable name: {}", k)};
      if (lsd::steers_the_runtime(k)) co_return Error{fmt::format("Environment variable not allowed: {}", k)};
      if (has_nul(v.get<std::string>())) co_return Error{"Command must not contain NUL characters"};
      server.env[k] = v.get<std::string>();
    }
  }
  // This call takes and releases the vault's lock itself, as the later store does, so the lock
  // must not be held here.
  auto earlier = co_await get_local_server(vault, name);
  if (!earlier) co_return Error{earlier.error()};
  // An approval carries over only to exactly what it approved.
  if (*earlier && (*earlier)->is_approved() && (*earlier)->what_runs() == server.what_runs()) {
    server.approved = (*earlier)->approved;
  }
  if (Status saved = co_await lsd::store(vault, name, server); !saved) co_return Error{saved.error()};
  co_return json{{"command_line", server.command_line()}, {"needs_approval", !server.is_approved()}, {"success", true}};
}

// Works on the stored record, not on a command passed in, and returns the line of the command it
// approved.
Task<Result<json>> approve_local_command(VaultCell& vault, std::string name) {
  if (Status s = lsd::check_name(name); !s) co_return Error{s.error()};
  auto server = co_await get_local_server(vault, name);
  if (!server) co_return Error{server.error()};
  if (!*server) co_return Error{"No local server added for " + name};
  (*server)->approved = (*server)->what_runs();
  if (Status saved = co_await lsd::store(vault, name, **server); !saved) co_return Error{saved.error()};
  co_return json{{"command_line", (*server)->command_line()}, {"success", true}};
}

// Tells three outcomes apart: an error, an empty optional for no server, and the server. The read
// runs directly, not on the worker that set and remove go through.
Task<Result<std::optional<LocalServer>>> get_local_server(VaultCell& vault, std::string name) {
  if (Status s = lsd::check_name(name); !s) co_return Error{s.error()};
  auto guard = co_await vault.mutex.lock();
  auto value = vault.vault().get(lsd::record_path(name));
  if (!value) co_return Error{value.error()};
  if (!value->has_value()) co_return std::optional<LocalServer>();
  co_return lsd::from_record(**value);
}

Task<Status> remove_local_server(VaultCell& vault, std::string name) {
  if (Status s = lsd::check_name(name); !s) co_return s;
  auto guard = co_await vault.mutex.lock();
  Vault& v = vault.vault();
  auto path = lsd::record_path(name);
  // Awaited with the lock held, which also keeps the captured path alive for the worker.
  co_return co_await run_blocking(vault.worker(), [&v, &path] { return v.remove(path); });
}

namespace local_servers_detail {

// The vetted lock of an npm "<name>@<version>", if it has one.
const VettedLock* vetted_lock(std::string_view spec) {
  // Name and version must both match exactly, so "tool" and "tool@latest" have no lock. The
  // pointer refers into the embedded list and is not the caller's to free.
  auto at = spec.rfind('@');
  if (at == std::string_view::npos || at == 0) return nullptr;
  for (const auto& lock : embedded_vetted_locks()) {
    if (lock.name == spec.substr(0, at) && lock.version == spec.substr(at + 1)) return &lock;
  }
  return nullptr;
}

// The program a package's lock names for it, relative to the package.
std::string lock_program(const VettedLock& lock) {
  // Parsing without exceptions turns bad text into a discarded value, which is not an object and
  // so gives an empty result.
  auto doc = json::parse(lock.lock, nullptr, false);
  // Indexing a non-const object adds missing members as null, so an absent package or `bin` ends
  // as null; only this local copy changes.
  const json* bin = doc.is_object() ? &doc["packages"]["node_modules/" + std::string(lock.name)]["bin"] : nullptr;
  if (bin && bin->is_string()) return bin->get<std::string>();
  // npm allows `bin` to be one path or an object of command names and paths. Of an object the
  // first entry is taken, by sorted name.
  if (bin && bin->is_object() && !bin->empty() && bin->begin()->is_string()) return bin->begin()->get<std::string>();
  return {};
}

// Leaves a file alone when it already holds the text; one that cannot be opened for reading counts
// as different and is written.
Status write_if_changed(const std::filesystem::path& file, std::string_view text) {
  {
    // The inner block closes the reader before the same file is opened for writing.
    std::ifstream in(file, std::ios::binary);
    std::stringstream old;
    old << in.rdbuf();
    if (in && old.str() == text) return {};
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes, so a full disk shows up in the check that follows and is not missed.
  out.close();
  if (!out) return Error{fmt::format("Could not write {}", file.string())};
  return {};
}

// Installs the lock into the folder ($1) with npm ($2) unless the folder
// holds that very lock installed, then runs the program ($4, inside the
// folder) with node ($3) and the server's arguments, in the working folder
// it was started in. npm's output goes to the error stream: the server's
// own output is the protocol.
constexpr const char* kLockedRun =
    "(cd \"$1\" && if ! cmp -s package-lock.json node_modules/.kelo-installed-lock 2>/dev/null; then "
    "\"$2\" ci --ignore-scripts --no-audit --no-fund --loglevel=error 1>&2 && "
    "cp package-lock.json node_modules/.kelo-installed-lock; fi) || exit 1; "
    "node=\"$3\"; program=\"$1/$4\"; shift 4; exec \"$node\" \"$program\" \"$@\"";

// The launch of a vetted npx package from its lock; nothing when the
// package has none.
Result<std::optional<StdioLaunch>> locked_launch(const std::string& name, const LocalServer& server,
                                                 const LaunchInputs& inputs) {
  auto spec = std::find_if(server.args.begin(), server.args.end(), [](const std::string& a) { return !a.starts_with("-"); });
  if (spec == server.args.end()) return std::optional<StdioLaunch>();
  const VettedLock* lock = vetted_lock(*spec);
  // An empty optional sends local_launch on to plain npx, whereas an error stops the launch.
  if (!lock) return std::optional<StdioLaunch>();
  auto program = lock_program(*lock);
  // Once a lock exists there is no way back to plain npx, which would install without it.
  if (program.empty()) return Error{fmt::format("{}: the vetted lock of {} names no program", name, *spec)};
  auto sh = find_program("sh", inputs.path_list);
  auto npm = find_program("npm", inputs.path_list);
  auto node = find_program("node", inputs.path_list);
  if (!npm || !node) return Error{"npm is not installed: install Node.js with npm to run " + name};
  if (!sh) return Error{"sh is not installed or not on the PATH"};
  auto base = inputs.packages_dir.empty() ? paths::app_home() / "mcp-packages" : inputs.packages_dir;
  std::string folder_name = std::string(lock->name) + "@" + std::string(lock->version);
  std::replace(folder_name.begin(), folder_name.end(), '/', '+');
  const auto folder = base / folder_name;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error{fmt::format("Could not create {}: {}", folder.string(), ec.message())};
  // The script's "npm ci" needs both the manifest and the lock in the folder.
  if (auto st = write_if_changed(folder / "package.json", lock->manifest); !st) return Error{st.error()};
  if (auto st = write_if_changed(folder / "package-lock.json", lock->lock); !st) return Error{st.error()};
  StdioLaunch launch;
  launch.program = *sh;
  // The word after the script becomes $0, so the folder is $1, npm $2, node $3 and the program $4.
  // Passed as parameters and not pasted into the script, the paths need no escaping.
  launch.args = {"-c", kLockedRun, "kelo-locked-run", folder.string(), npm->string(), node->string(),
                 "node_modules/" + std::string(lock->name) + "/" + program};
  // Only what follows the package goes to the program; npx's own options before it, such as "-y",
  // are dropped.
  launch.args.insert(launch.args.end(), std::next(spec), server.args.end());
  launch.package = *spec;
  return std::optional<StdioLaunch>(std::move(launch));
}

}  // namespace local_servers_detail

// The approval is tested first, before locked_launch can create a folder or write a file.
Result<StdioLaunch> local_launch(const std::string& name, const LocalServer& server, const LaunchInputs& inputs) {
  if (!server.is_approved()) return Error{"Command not approved for " + name + ": " + server.command_line()};
  std::optional<StdioLaunch> locked;
  if (server.command == "npx") {
    auto vetted = lsd::locked_launch(name, server, inputs);
    if (!vetted) return Error{vetted.error()};
    locked = std::move(*vetted);
  }
  // For a locked package the program is sh, which runs the install script; otherwise the command
  // is looked up on the given path list.
  auto program = locked ? std::optional<std::filesystem::path>(locked->program) : find_program(server.command, inputs.path_list);
  if (!program) {
    if (server.command == "npx") return Error{"npx is not installed: install Node.js with npm to run " + name};
    if (server.command == "uvx") return Error{"uvx is not installed: install uv to run " + name};
    return Error{fmt::format("{} is not installed or not on the PATH", server.command)};
  }
  StdioLaunch launch = locked ? std::move(*locked) : StdioLaunch{};
  launch.program = *program;
  if (!locked) launch.args = server.args;
  launch.cwd = inputs.home;
  launch.log_name = name;
  // A locked launch already carries its package.
  if (!locked && (server.command == "npx" || server.command == "uvx")) {
    // The runner's first word that is not an option is what it fetches.
    for (const auto& a : server.args) {
      if (a.starts_with("-")) continue;
      launch.package = a;
      break;
    }
  }
  // A map, so that each variable appears once. The server's stored values go in over these two,
  // then the catalogue's mappings.
  std::map<std::string, std::string> env{{"HOME", inputs.home.string()}, {"PATH", inputs.path_list}};
  for (const auto& [k, v] : server.env) env[k] = v;
  if (inputs.entry) {
    for (const auto& m : inputs.entry->env_mappings) {
      // The same name rules as for typed variables, applied here because mappings come from the
      // catalogue and never pass through add_local_server.
      if (!lsd::is_env_name(m.env_var) || lsd::steers_the_runtime(m.env_var)) continue;
      if (server.env.contains(m.env_var)) continue;  // what the user typed wins
      std::optional<std::string> value;
      if (m.source == "access_token" && inputs.connection) {
        auto& b = inputs.connection->access_token_bytes;
        value = std::string(b.begin(), b.end());
      } else if (m.source == "refresh_token" && inputs.connection && inputs.connection->access_refresh_bytes) {
        auto& b = *inputs.connection->access_refresh_bytes;
        value = std::string(b.begin(), b.end());
      } else if (m.source.starts_with("vault:")) {
        // Six characters are the length of "vault:", so "vault:a" looks up "a"; a value that is
        // not there leaves the variable unset.
        if (auto it = inputs.vault_values.find(m.source.substr(6)); it != inputs.vault_values.end()) value = it->second;
      } else if (m.source != "access_token" && m.source != "refresh_token") {
        // Other sources are the value itself. The condition above keeps the bare word
        // "access_token" from becoming the value when there is no connection.
        value = m.source;
      }
      // An empty value is treated like a missing one and does not replace what is already set.
      if (value && !value->empty()) env[m.env_var] = *value;
    }
  }
  for (const auto& [k, v] : env) launch.env.push_back(k + "=" + v);
  return launch;
}

}  // namespace kelo::mcp
