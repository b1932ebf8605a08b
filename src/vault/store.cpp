#include "vault/store.hpp"

#include "core/atomic_file.hpp"
#include "core/flags.hpp"
#include "core/json_text.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "platform/data_protection.hpp"
#include "vault/crypto.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

namespace kelo {

namespace vault_store_detail {

namespace fs = std::filesystem;
namespace vc = vault_crypto;
using nlohmann::json;

constexpr std::size_t kHeaderLen = vc::kSaltLen + vc::kNonceLen;  // 44

bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Removes a file that may be absent; the error is the system's text.
Status remove_if_present(const fs::path& p) {
  if (std::remove(p.c_str()) == 0 || errno == ENOENT) return ok();
  return Error{std::error_code(errno, std::generic_category()).message() + ": " + p.string()};
}

std::string recovery_code() {
  std::string b = vc::random_bytes(4);
  auto byte = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  return fmt::format("{:02X}{:02X}-{:02X}{:02X}", byte(0), byte(1), byte(2), byte(3));
}

struct Wiped {
  std::string s;
  ~Wiped() { vc::wipe(s); }
};

}  // namespace vault_store_detail

namespace vsd = vault_store_detail;
using nlohmann::json;

Vault::Vault(VaultOptions options) : opts_(std::move(options)) {
  if (!opts_.protection) opts_.protection = user_data_protection();
  vault_path_ = opts_.home / "vault.json";
  key_path_ = opts_.home / ".vault_key";
  std::error_code ec;
  initialized_ = std::filesystem::exists(vault_path_, ec);
}

Vault::~Vault() { forget(); }
Vault::Vault(Vault&&) noexcept = default;
Vault& Vault::operator=(Vault&&) noexcept = default;

std::filesystem::path Vault::passphrase_path() const { return opts_.home / ".vault_passphrase"; }
std::filesystem::path Vault::pending_passphrase_path() const { return opts_.home / ".vault_passphrase.next"; }
std::filesystem::path Vault::recovery_codes_path() const { return opts_.home / ".recovery_codes"; }

void Vault::forget() {
  vault_crypto::wipe(key_);
  key_.clear();
  salt_.clear();
  entries_.clear();
}

Status Vault::write_salt(std::string_view salt) const { return atomic_file::write_file(key_path_, salt); }

Status Vault::create(std::string_view passphrase) {
  std::string salt = vault_crypto::random_bytes(vault_crypto::kSaltLen);
  vsd::Wiped key{vault_crypto::derive_key(passphrase, salt, opts_.iterations)};
  if (!write_salt(salt)) return Error{"Failed to write vault key"};
  forget();
  key_ = key.s;
  salt_ = salt;
  initialized_ = true;
  return save();
}

Status Vault::unlock(std::string_view passphrase) {
  if (!initialized_) return create(passphrase);
  auto file = atomic_file::read_file(vault_path_);
  if (!file) return Error{"Failed to read vault file"};
  const std::string& bytes = *file;
  if (bytes.size() <= vsd::kHeaderLen) return Error{"Vault file is corrupted"};
  std::string_view all(bytes);
  std::string salt(all.substr(0, vault_crypto::kSaltLen));
  vsd::Wiped key{vault_crypto::derive_key(passphrase, salt, opts_.iterations)};
  auto plain = vault_crypto::open(key.s, all.substr(vault_crypto::kSaltLen, vault_crypto::kNonceLen),
                                  all.substr(vsd::kHeaderLen));
  if (!plain) return Error{"Wrong passphrase"};
  vsd::Wiped text{std::move(*plain)};
  json parsed = json::parse(text.s, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return Error{"Failed to parse vault data"};
  VaultEntries fresh;
  for (auto& [name, value] : parsed.items()) fresh.emplace(name, std::move(value));
  forget();
  key_ = key.s;
  salt_ = std::move(salt);
  entries_ = std::move(fresh);
  return ok();
}

void Vault::lock() { forget(); }

Status Vault::save() {
  if (!is_unlocked()) return Error{"Vault is locked"};
  return save_with(key_, salt_);
}

// Writes with the salt the key was derived with. `.vault_key` is brought back
// to that salt when it was changed or removed behind our back, so the files
// keep agreeing.
Status Vault::save_with(std::string_view key, std::string_view salt) {
  json object = json::object();
  for (const auto& [name, value] : entries_) object[name] = value;
  vsd::Wiped text;
  try {
    text.s = object.dump();
  } catch (const std::exception&) {
    return Error{"Encryption failed"};
  }
  auto on_disk = atomic_file::read_file(key_path_);
  if (!on_disk || *on_disk != salt) {
    if (!write_salt(salt)) return Error{"Failed to write vault key"};
  }
  std::string nonce = vault_crypto::random_bytes(vault_crypto::kNonceLen);
  auto sealed = vault_crypto::seal(key, nonce, text.s);
  if (!sealed) return Error{"Encryption failed"};
  std::string content;
  content.reserve(salt.size() + nonce.size() + sealed->size());
  content.append(salt).append(nonce).append(*sealed);
  auto temp = vault_path_;
  temp.replace_extension("tmp");
  if (!atomic_file::write_synced(temp, content, atomic_file::Mode::Secret)) {
    return Error{"Failed to write vault temp file"};
  }
  if (!atomic_file::commit(temp, vault_path_)) return Error{"Failed to commit vault file"};
  return ok();
}

Result<std::optional<json>> Vault::get(std::string_view field_path) const {
  if (!is_unlocked()) return Error{"Vault is locked"};
  auto segs = split_on_dots(field_path);
  auto it = entries_.find(std::string(segs[0]));
  if (it == entries_.end()) return std::optional<json>();
  const json* cur = &it->second;
  for (std::size_t i = 1; i < segs.size(); ++i) {
    if (!cur->is_object()) return std::optional<json>();
    auto m = cur->find(segs[i]);
    if (m == cur->end()) return std::optional<json>();
    cur = &*m;
  }
  return std::optional<json>(*cur);
}

Status Vault::set(std::string_view field_path, json value) {
  if (!is_unlocked()) return Error{"Vault is locked"};
  if (field_path.empty()) return Error{"Empty field path"};
  auto segs = split_on_dots(field_path);
  if (segs.size() == 1) {
    entries_[std::string(segs[0])] = std::move(value);
  } else {
    json* cur = &entries_.try_emplace(std::string(segs[0]), json::object()).first->second;
    for (std::size_t i = 1; i + 1 < segs.size(); ++i) {
      if (!cur->is_object()) *cur = json::object();
      cur = &(*cur)[std::string(segs[i])];
      if (cur->is_null()) *cur = json::object();
    }
    if (!cur->is_object()) *cur = json::object();
    (*cur)[std::string(segs.back())] = std::move(value);
  }
  return save();
}

Status Vault::remove(std::string_view field_path) {
  if (!is_unlocked()) return Error{"Vault is locked"};
  auto segs = split_on_dots(field_path);
  if (segs.size() == 1) {
    entries_.erase(std::string(segs[0]));
  } else if (auto it = entries_.find(std::string(segs[0])); it != entries_.end()) {
    json* cur = &it->second;
    bool reached = true;
    for (std::size_t i = 1; i + 1 < segs.size() && reached; ++i) {
      auto m = cur->is_object() ? cur->find(segs[i]) : cur->end();
      if (!cur->is_object() || m == cur->end()) {
        reached = false;
      } else {
        cur = &*m;
      }
    }
    if (reached && cur->is_object()) cur->erase(std::string(segs.back()));
  }
  return save();
}

// ---- passphrases ----

Result<std::string> Vault::protect(std::string_view bytes) const { return opts_.protection->protect(bytes); }
Result<std::string> Vault::unprotect(std::string_view blob) const { return opts_.protection->unprotect(blob); }

std::string Vault::generate_passphrase() const {
  vsd::Wiped raw{vault_crypto::random_bytes(32)};
  return vault_crypto::base64url(raw.s);
}

Result<std::string> Vault::read_machine_passphrase() const {
  auto bytes = atomic_file::read_file(passphrase_path());
  if (!bytes) return Error{"Failed to read vault passphrase file"};
  auto plain = unprotect(*bytes);
  if (!plain) return Error{"DPAPI unprotect failed"};
  vsd::Wiped text{std::move(*plain)};
  if (!text::is_valid_utf8(text.s)) return Error{"Passphrase is not valid UTF-8"};
  return text.s;
}

Result<std::string> Vault::read_pending_passphrase() const {
  auto bytes = atomic_file::read_file(pending_passphrase_path());
  if (!bytes) return Error{"Failed to read vault passphrase file"};
  auto plain = unprotect(*bytes);
  if (!plain) return Error{"DPAPI unprotect failed"};
  return plain;
}

Status Vault::store_machine_passphrase(std::string_view passphrase) const {
  auto blob = protect(passphrase);
  if (!blob) return Error{"DPAPI protect failed"};
  if (!atomic_file::write_file(passphrase_path(), *blob, atomic_file::Mode::Secret)) {
    return Error{"Failed to write vault passphrase file"};
  }
  return ok();
}

Result<Vault::MachinePassphrase> Vault::machine_passphrase(bool vault_file_exists) const {
  if (vsd::exists(passphrase_path())) {
    auto p = read_machine_passphrase();
    if (!p) return Error{p.error()};
    return MachinePassphrase{std::move(*p), false};
  }
  std::string fresh = generate_passphrase();
  if (auto s = store_machine_passphrase(fresh); !s) return Error{s.error()};
  return MachinePassphrase{std::move(fresh), vault_file_exists};
}

// The new passphrase is stored (protected) beside the current one before the
// vault is re-encrypted, and takes the current one's place only after
// vault.json is committed: a crash at any step leaves a passphrase on disk that
// opens vault.json. A commit that fails did not rename (a failing folder flush
// after the rename is only logged), so on failure vault.json is the old one.
Status Vault::change_passphrase(std::string_view new_passphrase) {
  if (!is_unlocked()) return Error{"Vault is locked"};
  std::string salt = vault_crypto::random_bytes(vault_crypto::kSaltLen);
  vsd::Wiped key{vault_crypto::derive_key(new_passphrase, salt, opts_.iterations)};
  auto blob = protect(new_passphrase);
  if (!blob) return Error{"DPAPI protect failed"};
  const auto pending = pending_passphrase_path();
  auto pending_temp = pending;
  pending_temp += ".tmp";
  if (!atomic_file::write_synced(pending_temp, *blob, atomic_file::Mode::Secret) ||
      !atomic_file::commit(pending_temp, pending)) {
    (void)vsd::remove_if_present(pending_temp);
    return Error{"Failed to write vault passphrase file"};
  }
  if (auto s = write_salt(salt); !s) {
    (void)vsd::remove_if_present(pending);
    return s;
  }
  if (auto s = save_with(key.s, salt); !s) {
    // vault.json still holds the old key's file: keep the old key so that
    // later saves stay readable with the stored passphrase.
    (void)write_salt(salt_);
    (void)vsd::remove_if_present(pending);
    return s;
  }
  vault_crypto::wipe(key_);
  key_ = key.s;
  salt_ = std::move(salt);
  if (!atomic_file::commit(pending, passphrase_path())) return Error{"Failed to write vault passphrase file"};
  return ok();
}

Status Vault::reset() {
  forget();
  if (vsd::exists(vault_path_)) {
    if (auto s = vsd::remove_if_present(vault_path_); !s) return s;
  }
  if (vsd::exists(key_path_)) {
    if (auto s = vsd::remove_if_present(key_path_); !s) return s;
  }
  (void)vsd::remove_if_present(pending_passphrase_path());
  initialized_ = false;
  vsd::Wiped fresh{generate_passphrase()};
  if (auto s = store_machine_passphrase(fresh.s); !s) return s;
  return create(fresh.s);
}

Status Vault::write_recovery_codes(const std::vector<std::string>& codes) const {
  json list = codes;
  auto blob = protect(list.dump());
  if (!blob) return Error{blob.error()};
  return atomic_file::write_file(recovery_codes_path(), *blob, atomic_file::Mode::Secret);
}

Result<std::vector<std::string>> Vault::generate_recovery_codes() {
  if (!is_unlocked()) return Error{"Vault must be unlocked to generate recovery codes"};
  std::vector<std::string> codes;
  for (int i = 0; i < 8; ++i) codes.push_back(vsd::recovery_code());
  if (auto s = write_recovery_codes(codes); !s) return Error{s.error()};
  return codes;
}

Status Vault::unlock_with_recovery_code(std::string_view code) {
  const auto path = recovery_codes_path();
  if (!vsd::exists(path)) return Error{"No recovery codes configured"};
  auto bytes = atomic_file::read_file(path);
  if (!bytes) return Error{bytes.error()};
  // A list stored without protection is still read.
  auto plain = unprotect(*bytes);
  std::string text = plain ? std::move(*plain) : std::move(*bytes);
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    return Error{e.what()};
  }
  if (!parsed.is_array()) return Error{json_text::invalid_type(parsed, "a sequence")};
  std::vector<std::string> codes;
  for (const auto& c : parsed) {
    if (!c.is_string()) return Error{json_text::invalid_type(c, "a string")};
    codes.push_back(c.get<std::string>());
  }
  bool found = false;
  for (const auto& c : codes) found = vault_crypto::equal_secret(c, code) || found;
  if (!found) return Error{"Invalid recovery code"};
  if (auto s = write_recovery_codes(remove_recovery_code(std::move(codes), code)); !s) return s;

  // The code is spent from here on, whatever follows.
  Status opened;
  if (auto stored = read_machine_passphrase()) {
    vsd::Wiped p{std::move(*stored)};
    opened = unlock_with_stored(p.s);
  } else {
    opened = unlock(opts_.legacy_passphrase);
  }
  if (!opened) return opened;
  vsd::Wiped next{generate_passphrase()};
  return change_passphrase(next.s);
}

Status Vault::unlock_with_stored(std::string_view stored) {
  const auto pending = pending_passphrase_path();
  auto first = unlock(stored);
  if (first || first.error() != "Wrong passphrase" || !vsd::exists(pending)) {
    if (first) (void)vsd::remove_if_present(pending);
    return first;
  }
  auto next = read_pending_passphrase();
  if (!next) return first;
  vsd::Wiped p{std::move(*next)};
  if (auto second = unlock(p.s); !second) return first;
  // The cut-short change had committed vault.json: finish it.
  if (!atomic_file::commit(pending, passphrase_path())) return Error{"Failed to write vault passphrase file"};
  return ok();
}

Result<Vault> open_vault_at_startup(VaultOptions options) {
  auto logger = log::get("kelo_lib::state");
  Vault vault(std::move(options));
  auto machine = vault.machine_passphrase(vault.initialized());
  if (!machine) return Error{machine.error()};
  vsd::Wiped pass{std::move(machine->passphrase)};
  if (machine->needs_migration) {
    logger->info("Vault migration: re-encrypting with machine-bound passphrase");
    if (!vault.unlock(vault.legacy_passphrase())) {
      return Error{"Legacy vault unlock failed — vault may already use a custom passphrase"};
    }
    if (auto s = vault.change_passphrase(pass.s); !s) return Error{s.error()};
  } else if (vault.initialized()) {
    auto s = vault.unlock_with_stored(pass.s);
    // A migration cut short by a crash left the vault under the legacy
    // passphrase with the machine passphrase already stored: finish it.
    if (!s && s.error() == "Wrong passphrase" && vault.unlock(vault.legacy_passphrase())) {
      logger->info("Vault migration: re-encrypting with machine-bound passphrase");
      s = vault.change_passphrase(pass.s);
      if (!s) vault.lock();
    }
    if (!s) {
      logger->error("Vault auto-unlock failed: {}. The vault passphrase may have been changed.", s.error());
      flags::vault_auto_unlock_failed().store(true);
    }
  } else {
    if (auto s = vault.unlock(pass.s); !s) return Error{s.error()};
  }
  return vault;
}

VaultCell::VaultCell(Vault vault) : vault_(std::move(vault)) {}
VaultCell::~VaultCell() { worker_.join(); }

}  // namespace kelo
