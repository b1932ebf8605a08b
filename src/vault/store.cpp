#include "vault/store.hpp"

#include "core/atomic_file.hpp"
#include "core/flags.hpp"
#include "core/json_text.hpp"
#include "core/kept_copy.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "platform/data_protection.hpp"
#include "core/crypto.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <map>
#include <vector>
#include <system_error>

#include <unistd.h>

namespace kelo {

namespace vault_store_detail {

namespace fs = std::filesystem;
namespace vc = crypto;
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

// The key check kept beside the vault: the salt, then a digest of the key
// under that salt. It proves a key right or wrong before the sealed data is
// opened, so a file whose data fails to open with the right key is damaged.
std::string key_check(std::string_view key, std::string_view salt) {
  std::string input;
  input.reserve(key.size() + 32);
  input.append(key).append("kelo vault key check");
  std::string digest = vc::sha256(input);
  vc::wipe(input);
  std::string out(salt);
  out += digest;
  return out;
}

// The derived key kept for the stored passphrase, sealed like that
// passphrase: a version mark, the salt, a digest binding the entry to the
// passphrase and the derivation count, then the key. Whoever can open it
// could open the passphrase file beside it, so it exposes nothing more; it
// spares each start the derivation.
constexpr std::string_view kKeyCacheMark = "kvc1";
constexpr std::size_t kKeyCacheLen = 4 + vc::kSaltLen + 32 + vc::kKeyLen;

std::string key_cache_tag(std::string_view passphrase, std::string_view salt, unsigned iterations) {
  std::string input;
  input.reserve(passphrase.size() + salt.size() + 40);
  input.append("kelo vault key cache").append(std::to_string(iterations)).push_back('\0');
  input.append(salt).append(passphrase);
  std::string digest = vc::sha256(input);
  vc::wipe(input);
  return digest;
}

Error damaged(const fs::path& file, const std::string& why) {
  return Error{"The vault file " + file.string() + " is damaged (" + why + ")"};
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

// The stored texts and every buffer that holds the plaintext are wiped before
// they are freed, so a secret does not outlive vault_lock in freed memory.

// Wipes on free: the parser's and the serializer's growing buffers would
// otherwise leave a copy at every reallocation.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
// The vault's plaintext as the parser and the serializer see it.
using PlainJson =
    nlohmann::basic_json<std::map, std::vector, WipedString, bool, std::int64_t, std::uint64_t, double, WipingAllocator>;

// The whole buffer, also what lies past the end from an earlier content.
template <class S>
void wipe_text(S& s) {
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void wipe_json(json& v) {
  if (v.is_string()) {
    wipe_text(v.get_ref<std::string&>());
  } else if (v.is_array()) {
    for (auto& item : v) wipe_json(item);
  } else if (v.is_object()) {
    auto& members = v.get_ref<json::object_t&>();
    while (!members.empty()) {
      auto node = members.extract(members.begin());
      wipe_text(node.key());
      wipe_json(node.mapped());
    }
  } else if (v.is_binary()) {
    auto& bytes = v.get_binary();
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  v = nullptr;
}

void wipe_entries(VaultEntries& entries) {
  while (!entries.empty()) {
    auto node = entries.extract(entries.begin());
    wipe_text(node.key());
    wipe_json(node.mapped());
  }
}

// The serializer and the parser keep a few hundred bytes of text in their own
// frames: overwrite the stack below the caller once they have returned.
[[gnu::noinline]] void scrub_stack() {
  unsigned char area[16384];
  OPENSSL_cleanse(area, sizeof area);
}

PlainJson to_plain(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      PlainJson out = PlainJson::object();
      for (const auto& [k, item] : v.get_ref<const json::object_t&>()) out[WipedString(k.data(), k.size())] = to_plain(item);
      return out;
    }
    case json::value_t::array: {
      PlainJson out = PlainJson::array();
      for (const auto& item : v) out.push_back(to_plain(item));
      return out;
    }
    case json::value_t::string: {
      const auto& text = v.get_ref<const std::string&>();
      return PlainJson(WipedString(text.data(), text.size()));
    }
    case json::value_t::boolean: return PlainJson(v.get<bool>());
    case json::value_t::number_integer: return PlainJson(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return PlainJson(v.get<std::uint64_t>());
    case json::value_t::number_float: return PlainJson(v.get<double>());
    case json::value_t::binary: return PlainJson::binary(v.get_binary());
    default: return PlainJson();
  }
}

// Reads the vault's plaintext without the library's lexer: that one keeps
// each text it reads in buffers of its own and frees them unwiped. Texts are
// decoded straight into buffers of their final size. The grammar and the
// number types are the library's (non-negative integers unsigned, negative
// ones signed, others and overflows double).
class PlainReader {
 public:
  explicit PlainReader(std::string_view s) : s_(s) {}

  // On failure `out` holds what was read so far, for the caller to wipe.
  bool document(json& out) {
    if (!value(out)) return false;
    skip_space();
    return p_ == s_.size();
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;

  void skip_space() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  bool take(char c) {
    skip_space();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool value(json& out) {
    skip_space();
    if (p_ >= s_.size()) return false;
    switch (s_[p_]) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = json(std::move(text));
        return true;
      }
      case 't': return literal("true", out, json(true));
      case 'f': return literal("false", out, json(false));
      case 'n': return literal("null", out, json());
      default: return number(out);
    }
  }

  bool literal(std::string_view word, json& out, json v) {
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    out = std::move(v);
    return true;
  }

  bool object(json& out) {
    ++p_;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    if (take('}')) return true;
    do {
      skip_space();
      std::string key;
      if (!string(key)) return false;
      if (!take(':')) return false;
      auto& slot = members[std::move(key)];
      wipe_json(slot);  // a repeated name: the last one counts
      if (!value(slot)) return false;
    } while (take(','));
    return take('}');
  }

  bool array(json& out) {
    ++p_;
    out = json::array();
    if (take(']')) return true;
    do {
      out.push_back(nullptr);
      if (!value(out.back())) return false;
    } while (take(','));
    return take(']');
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at `at`, or -1.
  long hex4(std::size_t at) const {
    if (at + 4 > s_.size()) return -1;
    long v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int d = hex(s_[at + i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // Walks one text from the opening quote. With `out` null it only checks
  // and counts; otherwise it writes the decoded bytes there.
  bool walk_string(std::size_t& at, std::size_t& length, char* out) const {
    ++at;
    length = 0;
    auto put = [&](char32_t cp) {
      std::size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      if (out) {
        char* w = out + length;
        if (n == 1) {
          w[0] = static_cast<char>(cp);
        } else if (n == 2) {
          w[0] = static_cast<char>(0xC0 | (cp >> 6));
          w[1] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (n == 3) {
          w[0] = static_cast<char>(0xE0 | (cp >> 12));
          w[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          w[2] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          w[0] = static_cast<char>(0xF0 | (cp >> 18));
          w[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          w[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          w[3] = static_cast<char>(0x80 | (cp & 0x3F));
        }
      }
      length += n;
    };
    while (at < s_.size()) {
      auto c = static_cast<unsigned char>(s_[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (at + 1 >= s_.size()) return false;
        char e = s_[at + 1];
        at += 2;
        switch (e) {
          case '"': put('"'); break;
          case '\\': put('\\'); break;
          case '/': put('/'); break;
          case 'b': put('\b'); break;
          case 'f': put('\f'); break;
          case 'n': put('\n'); break;
          case 'r': put('\r'); break;
          case 't': put('\t'); break;
          case 'u': {
            long cp = hex4(at);
            if (cp < 0) return false;
            at += 4;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at + 2 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return false;
              long low = hex4(at + 2);
              if (low < 0xDC00 || low > 0xDFFF) return false;
              at += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            put(static_cast<char32_t>(cp));
            break;
          }
          default: return false;
        }
        continue;
      }
      if (c < 0x80) {
        put(c);
        ++at;
        continue;
      }
      std::size_t before = at;
      char32_t cp = text::decode_utf8(s_, at);
      if (cp == 0xFFFD && at - before != 3) return false;  // not UTF-8
      if (out) std::copy(s_.data() + before, s_.data() + at, out + length);
      length += at - before;
    }
    return false;
  }

  bool string(std::string& out) {
    if (p_ >= s_.size() || s_[p_] != '"') return false;
    std::size_t at = p_, length = 0;
    if (!walk_string(at, length, nullptr)) return false;
    out.assign(length, '\0');
    std::size_t again = p_;
    walk_string(again, length, out.data());
    p_ = at;
    return true;
  }

  bool number(json& out) {
    const std::size_t start = p_;
    auto digit = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    std::size_t i = p_;
    bool negative = i < s_.size() && s_[i] == '-';
    if (negative) ++i;
    if (!digit(i)) return false;
    if (s_[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    bool integral = true;
    if (i < s_.size() && s_[i] == '.') {
      integral = false;
      if (!digit(++i)) return false;
      while (digit(i)) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      integral = false;
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (!digit(i)) return false;
      while (digit(i)) ++i;
    }
    p_ = i;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i;
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = json(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = json(v);
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ptr != last || r.ec != std::errc()) return false;
    out = json(d);
    return true;
  }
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
  crypto::wipe(key_);
  key_.clear();
  salt_.clear();
  vsd::wipe_entries(entries_);
}

Status Vault::write_salt(std::string_view salt) const { return atomic_file::write_file(key_path_, salt); }

std::filesystem::path Vault::key_check_path() const { return opts_.home / ".vault_check"; }
std::filesystem::path Vault::key_cache_path() const { return opts_.home / ".vault_key_cache"; }

std::optional<std::string> Vault::cached_key(std::string_view passphrase, std::string_view salt) const {
  auto blob = atomic_file::read_file(key_cache_path());
  if (!blob) return std::nullopt;
  auto plain = unprotect(*blob);
  if (!plain) return std::nullopt;
  vsd::Wiped entry{std::move(*plain)};
  std::string_view e(entry.s);
  if (e.size() != vsd::kKeyCacheLen || e.substr(0, 4) != vsd::kKeyCacheMark) return std::nullopt;
  e.remove_prefix(4);
  if (e.substr(0, crypto::kSaltLen) != salt) return std::nullopt;
  e.remove_prefix(crypto::kSaltLen);
  vsd::Wiped tag{vsd::key_cache_tag(passphrase, salt, opts_.iterations)};
  if (!crypto::equal_secret(e.substr(0, 32), tag.s)) return std::nullopt;
  return std::string(e.substr(32));
}

// Best effort, like the key check: without it the next start derives the key.
void Vault::write_cached_key(std::string_view passphrase) const {
  if (!is_unlocked()) return;
  vsd::Wiped entry;
  entry.s.reserve(vsd::kKeyCacheLen);
  vsd::Wiped tag{vsd::key_cache_tag(passphrase, salt_, opts_.iterations)};
  entry.s.append(vsd::kKeyCacheMark).append(salt_).append(tag.s).append(key_);
  auto blob = protect(entry.s);
  Status st = blob ? atomic_file::write_file(key_cache_path(), *blob, atomic_file::Mode::Secret)
                   : Status(Error{blob.error()});
  if (!st) log::get("kelo_lib::state")->warn("Vault key cache not written: {}", st.error());
}

// Best effort: without a check an unlock only can't tell damage from a wrong
// passphrase, as before one was kept.
void Vault::write_key_check(std::string_view key, std::string_view salt) const {
  auto check = vsd::key_check(key, salt);
  auto on_disk = atomic_file::read_file(key_check_path());
  if (on_disk && *on_disk == check) return;
  if (auto st = atomic_file::write_file(key_check_path(), check, atomic_file::Mode::Secret); !st) {
    log::get("kelo_lib::state")->warn("Vault key check not written: {}", st.error());
  }
}

Status Vault::create(std::string_view passphrase) {
  if (Status made = finish_making(); !made) return made;
  std::string salt = crypto::random_bytes(crypto::kSaltLen);
  vsd::Wiped key{crypto::derive_key(passphrase, salt, opts_.iterations)};
  if (auto st = write_salt(salt); !st) return Error{"Failed to write vault key: " + st.error()};
  forget();
  key_ = key.s;
  salt_ = salt;
  initialized_ = true;
  return save();
}

Status Vault::unlock(std::string_view passphrase) {
  if (Status made = finish_making(); !made) return made;
  return unlock_with(passphrase, false);
}

// With `use_cache`, the key kept for this passphrase and salt is tried before
// the derivation (which follows when it does not open the vault), and a key
// derived here is kept for the next start.
Status Vault::unlock_with(std::string_view passphrase, bool use_cache) {
  if (!initialized_) {
    Status made = create(passphrase);
    if (made && use_cache) write_cached_key(passphrase);
    return made;
  }
  auto file = atomic_file::read_file(vault_path_);
  if (!file) return Error{"Failed to read vault file: " + file.error()};
  const std::string& bytes = *file;
  // The structure first: a salt, a nonce and at least an empty object's
  // sealed text with its tag.
  if (bytes.size() < vsd::kHeaderLen + crypto::kTagLen + 2) {
    return vsd::damaged(vault_path_, fmt::format("{} bytes, too short to hold a sealed vault", bytes.size()));
  }
  std::string_view all(bytes);
  std::string salt(all.substr(0, crypto::kSaltLen));
  // The salts kept beside the file: `.vault_key`'s and the key check's.
  const auto key_salt = kept_salt();
  std::optional<std::string> check_salt;
  if (auto check = atomic_file::read_file(key_check_path()); check && check->size() == crypto::kSaltLen * 2) {
    check_salt = check->substr(0, crypto::kSaltLen);
  }
  if ((!key_salt || *key_salt == salt) && (!check_salt || *check_salt == salt)) {
    Status opened = open_with_passphrase(all, passphrase, salt, use_cache);
    if (opened) rewrite_damaged_salt_file(salt);
    return opened;
  }
  auto logger = log::get("kelo_lib::state");
  // The salts disagree: one of them is damaged. The file's own goes first
  // where a kept one agrees with it, then the key check's (the check proves a
  // key right or wrong), `.vault_key`'s, and the file's own.
  std::vector<std::string> salts;
  auto add = [&salts](const std::optional<std::string>& s) {
    if (s && std::find(salts.begin(), salts.end(), *s) == salts.end()) salts.push_back(*s);
  };
  if ((check_salt && *check_salt == salt) || (key_salt && *key_salt == salt)) add(salt);
  add(check_salt);
  add(key_salt);
  add(salt);
  std::optional<std::string> opened_with;
  Status counted_failure;
  for (const auto& candidate : salts) {
    Status tried = open_with_passphrase(all, passphrase, candidate, use_cache);
    if (tried) {
      opened_with = candidate;
      break;
    }
    // A key check left stale by a passphrase change cut short can call a key
    // right that opens nothing; a failure other than a wrong passphrase
    // counts under the file's own salt or the one both kept files agree on.
    const bool agreed = candidate == salt || (key_salt && check_salt && *key_salt == *check_salt && candidate == *key_salt);
    if (agreed && counted_failure && tried.error() != "Wrong passphrase") counted_failure = tried;
  }
  if (!opened_with) {
    if (!counted_failure) return counted_failure;
    // Three salts that all disagree (the file's, `.vault_key`'s and the key
    // check's) are damage: no passphrase change leaves them so, and the check
    // proves nothing for a salt neither other file holds.
    if (check_salt && key_salt && *check_salt != salt && *check_salt != *key_salt && *key_salt != salt) {
      return vsd::damaged(vault_path_,
                          fmt::format("its salt disagrees with the ones kept in {} and {}, and the passphrase opens it "
                                      "with none of them",
                                      key_path_.string(), key_check_path().string()));
    }
    // Otherwise a key check proves the passphrase wrong for its salt, whatever else is damaged.
    if (check_salt) return Error{"Wrong passphrase"};
    return vsd::damaged(vault_path_, fmt::format("its salt disagrees with the one kept in {}, and the passphrase opens "
                                                 "it with neither",
                                                 key_path_.string()));
  }
  if (*opened_with != salt) {
    auto copy = kept_copy::copy_dated(vault_path_, "damaged");
    std::string warning;
    if (!copy) {
      warning = fmt::format("The vault file {} has a damaged salt; it was opened with the salt kept beside it, and is "
                            "left as it is: no copy of it could be kept ({})",
                            vault_path_.string(), copy.error());
    } else {
      warning = fmt::format("The vault file {} has a damaged salt; it was opened with the salt kept beside it, the "
                            "damaged file kept as {}, and written again",
                            vault_path_.string(), copy->string());
    }
    logger->warn("{}", warning);
    flags::add_startup_warning(warning);
    if (copy) {
      if (auto saved = save(); !saved) logger->warn("The vault file {} was not written again: {}", vault_path_.string(), saved.error());
    }
  }
  if (!key_salt) rewrite_damaged_salt_file(*opened_with);
  if (key_salt && *key_salt != *opened_with) {
    // `.vault_key` held another salt than the one that opens the vault.
    std::string warning = fmt::format("The vault's salt file {} held another salt than the one that opens {} (it was "
                                      "damaged, or a passphrase change was cut short): it was written again",
                                      key_path_.string(), vault_path_.string());
    if (auto st = write_salt(*opened_with); !st) {
      warning = fmt::format("The vault's salt file {} holds another salt than the one that opens {}, and could not be "
                            "written again ({})",
                            key_path_.string(), vault_path_.string(), st.error());
    }
    logger->warn("{}", warning);
    flags::add_startup_warning(warning);
  }
  return ok();
}

Status Vault::open_with_passphrase(std::string_view all, std::string_view passphrase, const std::string& salt,
                                   bool use_cache) {
  if (use_cache) {
    if (auto kept = cached_key(passphrase, salt)) {
      vsd::Wiped key{std::move(*kept)};
      if (open_with_key(all, key.s, salt)) return ok();
    }
  }
  vsd::Wiped key{crypto::derive_key(passphrase, salt, opts_.iterations)};
  Status opened = open_with_key(all, key.s, salt);
  if (opened && use_cache) write_cached_key(passphrase);
  return opened;
}

// A `.vault_key` that is there but holds no salt (cut short, say) is written
// again with the salt that opened the vault, so that it is not named damaged
// at every start.
void Vault::rewrite_damaged_salt_file(const std::string& salt) const {
  auto key_file = atomic_file::read_file_if_present(key_path_);
  if (key_file && (!*key_file || (*key_file)->size() == crypto::kSaltLen)) return;
  auto logger = log::get("kelo_lib::state");
  if (auto st = write_salt(salt); !st) {
    logger->warn("The vault's salt file {} is damaged and could not be written again ({})", key_path_.string(), st.error());
    return;
  }
  logger->warn("The vault's salt file {} was damaged; it was written again with the salt that opens {}",
               key_path_.string(), vault_path_.string());
}

// The salt kept in `.vault_key`; one of the wrong length is no salt, and said.
std::optional<std::string> Vault::kept_salt() const {
  auto key_file = atomic_file::read_file_if_present(key_path_);
  if (key_file && *key_file && (*key_file)->size() == crypto::kSaltLen) return **key_file;
  if (!key_file) {
    log::get("kelo_lib::state")->warn("The vault's salt file {} cannot be read ({})", key_path_.string(), key_file.error());
  } else if (*key_file) {
    log::get("kelo_lib::state")->warn("The vault's salt file {} is damaged ({} bytes, not {})", key_path_.string(),
                                      (*key_file)->size(), crypto::kSaltLen);
  }
  return std::nullopt;
}

// Opens the sealed file `all` with `key`, derived for `salt`, and takes its
// entries; the vault is unchanged when it fails.
Status Vault::open_with_key(std::string_view all, std::string_view key, std::string salt) {
  // Then the key: a check kept for this salt says whether it is the right one.
  std::optional<bool> key_right;
  if (auto check = atomic_file::read_file(key_check_path());
      check && check->size() == crypto::kSaltLen * 2 && std::string_view(*check).substr(0, crypto::kSaltLen) == salt) {
    key_right = crypto::equal_secret(*check, vsd::key_check(key, salt));
  }
  if (key_right == false) return Error{"Wrong passphrase"};
  auto plain = crypto::open(key, all.substr(crypto::kSaltLen, crypto::kNonceLen),
                                  all.substr(vsd::kHeaderLen));
  if (!plain && key_right) return vsd::damaged(vault_path_, "its sealed data does not verify with the right key");
  if (!plain) return Error{"Wrong passphrase"};
  vsd::Wiped text{std::move(*plain)};
  json parsed;
  if (!vsd::PlainReader(text.s).document(parsed) || !parsed.is_object()) {
    vsd::wipe_json(parsed);
    return vsd::damaged(vault_path_, "its content is no vault document");
  }
  if (!key_right) write_key_check(key, salt);
  VaultEntries fresh;
  auto& members = parsed.get_ref<json::object_t&>();
  while (!members.empty()) {
    auto node = members.extract(members.begin());
    fresh.emplace(std::move(node.key()), std::move(node.mapped()));
  }
  forget();
  key_ = std::string(key);
  salt_ = std::move(salt);
  entries_ = std::move(fresh);
  return ok();
}

// A vault still to be made is made first, so that an unlock afterwards
// finds it as after any start; a making that fails leaves it locked and
// unmade, as a vault is before any start opened it.
void Vault::lock() {
  if (Status made = finish_making(); !made) {
    log::get("kelo_lib::state")->error("The vault could not be made before it was locked: {}", made.error());
  }
  making_ = false;
  forget();
}

Status Vault::finish_making() {
  if (!making_) return ok();
  making_ = false;
  Status made = [this]() -> Status {
    auto machine = machine_passphrase(false);
    if (!machine) return Error{machine.error()};
    vsd::Wiped pass{std::move(machine->passphrase)};
    return unlock_with_stored(pass.s);
  }();
  if (!made) {
    forget();
    // vault.json is committed last but for the best-effort checks, so a
    // failure left none: the making is tried again by the next operation
    // that needs it.
    initialized_ = vsd::exists(vault_path_);
    making_ = !initialized_;
  }
  return made;
}

Status Vault::save() {
  if (Status made = finish_making(); !made) return made;
  if (!is_unlocked()) return Error{"Vault is locked"};
  return save_with(key_, salt_);
}

// Writes with the salt the key was derived with. `.vault_key` is brought back
// to that salt when it was changed or removed behind our back, so the files
// keep agreeing.
Status Vault::save_with(std::string_view key, std::string_view salt) {
  vsd::PlainJson object = vsd::PlainJson::object();
  for (const auto& [name, value] : entries_) object[vsd::WipedString(name.data(), name.size())] = vsd::to_plain(value);
  struct Text {
    vsd::WipedString s;
    ~Text() { vsd::wipe_text(s); }
  } text;
  try {
    text.s = object.dump();
  } catch (const std::exception&) {
    vsd::scrub_stack();
    return Error{"Encryption failed"};
  }
  vsd::scrub_stack();
  auto on_disk = atomic_file::read_file(key_path_);
  if (!on_disk || *on_disk != salt) {
    if (auto st = write_salt(salt); !st) return Error{"Failed to write vault key: " + st.error()};
  }
  std::string nonce = crypto::random_bytes(crypto::kNonceLen);
  auto sealed = crypto::seal(key, nonce, std::string_view(text.s.data(), text.s.size()));
  if (!sealed) return Error{"Encryption failed"};
  std::string content;
  content.reserve(salt.size() + nonce.size() + sealed->size());
  content.append(salt).append(nonce).append(*sealed);
  const auto temp = atomic_file::temp_for(vault_path_);
  // A failed write leaves vault.json as it was and no temporary file.
  if (auto st = atomic_file::write_synced(temp, content, atomic_file::Mode::Secret); !st) {
    ::unlink(temp.c_str());
    return Error{"Failed to write vault temp file: " + st.error()};
  }
  if (auto st = atomic_file::commit(temp, vault_path_); !st) {
    ::unlink(temp.c_str());
    return Error{"Failed to commit vault file: " + st.error()};
  }
  write_key_check(key, salt);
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
  if (Status made = finish_making(); !made) return made;
  if (!is_unlocked()) return Error{"Vault is locked"};
  if (Status path = check_field_path(field_path); !path) return path;
  auto segs = split_on_dots(field_path);
  if (segs.size() == 1) {
    auto& slot = entries_[std::string(segs[0])];
    vsd::wipe_json(slot);  // the value it replaces
    slot = std::move(value);
  } else {
    json* cur = &entries_.try_emplace(std::string(segs[0]), json::object()).first->second;
    for (std::size_t i = 1; i + 1 < segs.size(); ++i) {
      if (!cur->is_object()) {
        vsd::wipe_json(*cur);
        *cur = json::object();
      }
      cur = &(*cur)[std::string(segs[i])];
      if (cur->is_null()) *cur = json::object();
    }
    if (!cur->is_object()) {
      vsd::wipe_json(*cur);
      *cur = json::object();
    }
    auto& leaf = (*cur)[std::string(segs.back())];
    vsd::wipe_json(leaf);
    leaf = std::move(value);
  }
  return save();
}

Status Vault::remove(std::string_view field_path) {
  if (Status made = finish_making(); !made) return made;
  if (!is_unlocked()) return Error{"Vault is locked"};
  auto segs = split_on_dots(field_path);
  if (segs.size() == 1) {
    if (auto it = entries_.find(std::string(segs[0])); it != entries_.end()) {
      auto node = entries_.extract(it);
      vsd::wipe_text(node.key());
      vsd::wipe_json(node.mapped());
    }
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
    if (reached && cur->is_object()) {
      if (auto m = cur->find(segs.back()); m != cur->end()) {
        vsd::wipe_json(*m);
        cur->erase(m);
      }
    }
  }
  return save();
}

// ---- passphrases ----

Result<std::string> Vault::protect(std::string_view bytes) const { return opts_.protection->protect(bytes); }
Result<std::string> Vault::unprotect(std::string_view blob) const { return opts_.protection->unprotect(blob); }

std::string Vault::generate_passphrase() const {
  vsd::Wiped raw{crypto::random_bytes(32)};
  return crypto::base64url(raw.s);
}

namespace vault_store_detail {

// The sealed passphrase file's reasons in the user's words, with its path.
Error unreadable_passphrase(const fs::path& file, const std::string& why) {
  return Error{"The vault passphrase file " + file.string() + " cannot be read (" + why + ")"};
}
// The sealing's reasons said of the file: junk is damage, another key's
// seal is no damage.
Error unopenable_passphrase(const fs::path& file, const std::string& why) {
  if (why == "The data is not protected data of this system") {
    return Error{"The vault passphrase file " + file.string() + " is damaged (it holds no sealed passphrase)"};
  }
  if (why == "The protected data is damaged") {
    return Error{"The vault passphrase file " + file.string() + " is damaged (its sealed data does not verify)"};
  }
  if (why == "The data was protected for another user or key") {
    return Error{"The vault passphrase file " + file.string() + " cannot be opened (it is sealed under another key)"};
  }
  return Error{"The vault passphrase file " + file.string() + " cannot be opened (" + why + ")"};
}

// A passphrase file that could not be written, with the system's reason.
Error unwritable_passphrase(const fs::path& file, const std::string& why) {
  return Error{"Failed to write vault passphrase file " + file.string() + ": " + why};
}

}  // namespace vault_store_detail

Result<std::string> Vault::read_machine_passphrase() const {
  auto bytes = atomic_file::read_file(passphrase_path());
  if (!bytes) return vsd::unreadable_passphrase(passphrase_path(), bytes.error());
  auto plain = unprotect(*bytes);
  if (!plain) return vsd::unopenable_passphrase(passphrase_path(), plain.error());
  vsd::Wiped text{std::move(*plain)};
  if (!text::is_valid_utf8(text.s)) return Error{"Passphrase is not valid UTF-8"};
  return text.s;
}

Result<std::string> Vault::read_pending_passphrase() const {
  auto bytes = atomic_file::read_file(pending_passphrase_path());
  if (!bytes) return vsd::unreadable_passphrase(pending_passphrase_path(), bytes.error());
  auto plain = unprotect(*bytes);
  if (!plain) return vsd::unopenable_passphrase(pending_passphrase_path(), plain.error());
  return plain;
}

Status Vault::store_machine_passphrase(std::string_view passphrase) const {
  auto blob = protect(passphrase);
  if (!blob) return Error{"Cannot seal the vault passphrase: " + blob.error()};
  if (auto st = atomic_file::write_file(passphrase_path(), *blob, atomic_file::Mode::Secret); !st) {
    return vsd::unwritable_passphrase(passphrase_path(), st.error());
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
  if (Status made = finish_making(); !made) return made;
  if (!is_unlocked()) return Error{"Vault is locked"};
  std::string salt = crypto::random_bytes(crypto::kSaltLen);
  vsd::Wiped key{crypto::derive_key(new_passphrase, salt, opts_.iterations)};
  auto blob = protect(new_passphrase);
  if (!blob) return Error{"Cannot seal the vault passphrase: " + blob.error()};
  const auto pending = pending_passphrase_path();
  const auto pending_temp = atomic_file::temp_for(pending);
  Status written = atomic_file::write_synced(pending_temp, *blob, atomic_file::Mode::Secret);
  if (written) written = atomic_file::commit(pending_temp, pending);
  if (!written) {
    (void)vsd::remove_if_present(pending_temp);
    return vsd::unwritable_passphrase(pending, written.error());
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
  crypto::wipe(key_);
  key_ = key.s;
  salt_ = std::move(salt);
  write_cached_key(new_passphrase);
  if (auto st = atomic_file::commit(pending, passphrase_path()); !st) {
    return vsd::unwritable_passphrase(passphrase_path(), st.error());
  }
  return ok();
}

// A vault still to be made is made here with the fresh passphrase: the
// making it skips would be undone at once.
Status Vault::reset() {
  making_ = false;
  forget();
  if (vsd::exists(vault_path_)) {
    if (auto s = vsd::remove_if_present(vault_path_); !s) return s;
  }
  if (vsd::exists(key_path_)) {
    if (auto s = vsd::remove_if_present(key_path_); !s) return s;
  }
  (void)vsd::remove_if_present(pending_passphrase_path());
  (void)vsd::remove_if_present(key_check_path());
  initialized_ = false;
  (void)vsd::remove_if_present(key_cache_path());
  vsd::Wiped fresh{generate_passphrase()};
  if (auto s = store_machine_passphrase(fresh.s); !s) return s;
  return unlock_with(fresh.s, true);
}

Status Vault::write_recovery_codes(const std::vector<std::string>& codes) const {
  json list = codes;
  auto blob = protect(list.dump());
  if (!blob) return Error{blob.error()};
  return atomic_file::write_file(recovery_codes_path(), *blob, atomic_file::Mode::Secret);
}

Result<std::vector<std::string>> Vault::generate_recovery_codes() {
  if (Status made = finish_making(); !made) return Error{made.error()};
  if (!is_unlocked()) return Error{"Vault must be unlocked to generate recovery codes"};
  std::vector<std::string> codes;
  for (int i = 0; i < 8; ++i) codes.push_back(vsd::recovery_code());
  if (auto s = write_recovery_codes(codes); !s) return Error{s.error()};
  return codes;
}

Status Vault::unlock_with_recovery_code(std::string_view code) {
  if (Status made = finish_making(); !made) return made;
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
  for (const auto& c : codes) found = crypto::equal_secret(c, code) || found;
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
  if (Status made = finish_making(); !made) return made;
  const auto pending = pending_passphrase_path();
  auto first = unlock_with(stored, true);
  if (first || first.error() != "Wrong passphrase" || !vsd::exists(pending)) {
    if (first) (void)vsd::remove_if_present(pending);
    return first;
  }
  auto next = read_pending_passphrase();
  if (!next) return first;
  vsd::Wiped p{std::move(*next)};
  if (auto second = unlock_with(p.s, true); !second) return first;
  // The cut-short change had committed vault.json: finish it.
  if (auto st = atomic_file::commit(pending, passphrase_path()); !st) {
    return vsd::unwritable_passphrase(passphrase_path(), st.error());
  }
  return ok();
}

Result<Vault> open_vault_at_startup(VaultOptions options) {
  auto logger = log::get("kelo_lib::state");
  Vault vault(std::move(options));
  // A first start: the vault would be made empty, so nothing before the
  // first write needs its key. Its making (the derivation above all) waits
  // for finish_making.
  if (!vault.initialized() && !vsd::exists(vault.passphrase_path())) {
    vault.making_ = true;
    return vault;
  }
  // A vault without a stored passphrase beside it: one of an earlier version,
  // still under the legacy passphrase, or one whose passphrase file was lost.
  // Nothing is stored before the legacy passphrase has opened it, so a lost
  // file is not replaced by one that opens nothing.
  if (vault.initialized() && !vsd::exists(vault.passphrase_path())) {
    if (auto legacy = vault.unlock(vault.legacy_passphrase()); !legacy) {
      // Only a wrong passphrase says the vault uses another one; a file
      // that can't be read or is damaged says so itself.
      if (legacy.error() != "Wrong passphrase") return Error{legacy.error()};
      const auto file = vault.passphrase_path();
      std::string reason = fmt::format("The vault passphrase file {} is missing, and the vault {} does not open without "
                                       "it: it stays locked until you enter your vault passphrase",
                                       file.string(), vault.vault_path().string());
      logger->error("Vault auto-unlock failed: {}", reason);
      flags::set_vault_unlock_failure({file.string(), reason});
      return vault;
    }
    logger->info("Vault migration: re-encrypting with machine-bound passphrase");
    vsd::Wiped fresh{vault.generate_passphrase()};
    if (auto s = vault.store_machine_passphrase(fresh.s); !s) return Error{s.error()};
    if (auto s = vault.change_passphrase(fresh.s); !s) return Error{s.error()};
    return vault;
  }
  auto machine = vault.machine_passphrase(vault.initialized());
  if (!machine) {
    // A passphrase file that exists but cannot be read, unprotected or
    // decoded stops nothing else: the vault stays locked for the user to
    // unlock by hand, and the file is kept as it is.
    const auto file = vault.passphrase_path();
    if (!vsd::exists(file)) return Error{machine.error()};
    logger->error("Vault auto-unlock failed: {} ({}). The file was kept; the vault stays locked until it is unlocked "
                  "by hand.",
                  machine.error(), file.string());
    flags::set_vault_unlock_failure({file.string(), machine.error()});
    return vault;
  }
  vsd::Wiped pass{std::move(machine->passphrase)};
  if (vault.initialized()) {
    auto s = vault.unlock_with_stored(pass.s);
    // A migration cut short by a crash left the vault under the legacy
    // passphrase with the machine passphrase already stored: finish it.
    if (!s && s.error() == "Wrong passphrase" && vault.unlock(vault.legacy_passphrase())) {
      logger->info("Vault migration: re-encrypting with machine-bound passphrase");
      s = vault.change_passphrase(pass.s);
      if (!s) vault.lock();
    }
    if (!s) {
      bool wrong = s.error() == "Wrong passphrase";
      if (wrong) {
        logger->error("Vault auto-unlock failed: {}. The vault passphrase may have been changed.", s.error());
      } else {
        logger->error("Vault auto-unlock failed: {}", s.error());
      }
      // A damaged file names itself in its reason; the notice names it too
      // and offers no reset for it.
      bool damaged = s.error().find(" is damaged (") != std::string::npos;
      std::filesystem::path named = wrong ? vault.passphrase_path() : vault.vault_path();
      if (damaged && s.error().find(vault.vault_path().string()) == std::string::npos) named = vault.key_path();
      flags::set_vault_unlock_failure({named.string(), s.error(), damaged});
    }
  } else {
    if (auto s = vault.unlock_with_stored(pass.s); !s) return Error{s.error()};
  }
  return vault;
}

VaultCell::VaultCell(Vault vault) : vault_(std::move(vault)) {}
VaultCell::~VaultCell() { worker_.join(); }

}  // namespace kelo
