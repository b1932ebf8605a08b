/*
 * Seals bytes under a per-user key file and opens them again. Both protect() and unprotect() go
 * through key(), which loads the key or makes one if none exists, caches it under the mutex and
 * hands out a copy that the caller wipes. A blob is magic, key id, nonce and sealed data in that
 * order, and the first two are also given to the seal as its header, so a change to the layout or
 * the magic makes existing blobs unreadable. The free functions at the end share one instance.
 */
#include "platform/data_protection.hpp"

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelo {

namespace data_protection_detail {

namespace fs = std::filesystem;
// The explicit length must match the literal, because the offsets in unprotect() derive from it: 8
// for the magic plus 8 for the id puts the nonce at byte 16.
constexpr std::string_view kMagic{"KELODP1\n", 8};
constexpr std::size_t kIdLen = 8;
constexpr std::size_t kHeader = kMagic.size() + kIdLen;

// A short piece of the digest tells keys apart without putting the key itself into the blob.
std::string key_id(std::string_view key) { return crypto::sha256(key).substr(0, kIdLen); }

std::string os_text(const char* what, const fs::path& p, int err) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// The chmod also runs on a directory that already existed, tightening one that was wider. Parents
// created on the way keep their default mode.
Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{"cannot create " + dir.string() + ": " + ec.message()};
  if (::chmod(dir.c_str(), 0700) != 0) return Error{os_text("cannot restrict", dir, errno)};
  return ok();
}

// Reads an existing key, refusing one that others could read or change.
Result<std::string> read_key(const fs::path& file) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the regular-file test instead of
  // being followed.
  if (::lstat(file.c_str(), &st) != 0) return Error{os_text("cannot read key", file, errno)};
  if (!S_ISREG(st.st_mode)) return Error{"The data protection key " + file.string() + " is not a regular file"};
  if (st.st_uid != ::geteuid()) return Error{"The data protection key " + file.string() + " belongs to another user"};
  // 077 covers all group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0 and
  // passes.
  if ((st.st_mode & 077) != 0) return Error{"The data protection key " + file.string() + " is readable by others"};
  auto bytes = atomic_file::read_file(file);
  if (!bytes) return Error{bytes.error()};
  // The exact length also keeps an empty key out of the cache, where an empty string means "not
  // loaded yet".
  if (bytes->size() != crypto::kKeyLen) {
    return Error{"The data protection key " + file.string() + " is damaged (it is " + std::to_string(bytes->size()) +
                 " bytes, not " + std::to_string(crypto::kKeyLen) + ")"};
  }
  return bytes;
}

}  // namespace data_protection_detail

namespace dpd = data_protection_detail;

DataProtection::DataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

std::filesystem::path DataProtection::default_key_file() {
  namespace fs = std::filesystem;
  fs::path base;
  if (auto x = paths::process_env("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) {
    base = *x;
  } else if (auto home = paths::user_home(paths::process_env)) {
    base = *home / ".config";
  } else {
    // With no home folder known, the key's place depends on the working directory.
    base = ".config";
  }
  return base / "kelo" / "data-protection.key";
}

Result<std::string> DataProtection::key() {
  namespace fs = std::filesystem;
  std::lock_guard lk(m_);
  if (!key_.empty()) return key_;
  struct stat st {};
  if (::lstat(key_file_.c_str(), &st) != 0) {
    // Only a missing file leads to a new key. Other failures are reported and key_ stays empty, so
    // the next call tries again.
    if (errno != ENOENT) return Error{dpd::os_text("cannot read key", key_file_, errno)};
    if (auto s = dpd::make_private_dir(key_file_.parent_path()); !s) return Error{s.error()};
    // Write a complete key under a private name, then link it into place:
    // link() fails when another process got there first, and then its key wins.
    std::string fresh = crypto::random_bytes(crypto::kKeyLen);
    // The temporary name is in the same folder because link() can't cross file systems, and the
    // process id keeps two processes from writing the same one.
    fs::path temp = key_file_;
    temp += ".new." + std::to_string(::getpid());
    auto w = atomic_file::write_synced(temp, fresh, atomic_file::Mode::Secret);
    crypto::wipe(fresh);
    if (!w) {
      ::unlink(temp.c_str());
      return Error{w.error()};
    }
    int rc = ::link(temp.c_str(), key_file_.c_str());
    // Saved at once, since the unlink() that follows may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    if (rc != 0 && err != EEXIST) return Error{dpd::os_text("cannot create key", key_file_, err)};
    (void)atomic_file::sync_dir(key_file_.parent_path());
  }
  // Read back even after creating it, so a process that lost the race adopts the winner's key and
  // both ways pass the same checks.
  auto k = dpd::read_key(key_file_);
  if (!k) return k;
  key_ = std::move(*k);
  return key_;
}

Result<std::string> DataProtection::protect(std::string_view bytes) {
  auto k = key();
  if (!k) return Error{k.error()};
  std::string header(dpd::kMagic);
  header += dpd::key_id(*k);
  // A fresh nonce for each call, because GCM must not reuse one under the same key; equal input
  // therefore gives different blobs.
  std::string nonce = crypto::random_bytes(crypto::kNonceLen);
  auto sealed = crypto::seal(*k, nonce, bytes, header);
  crypto::wipe(*k);
  if (!sealed) return Error{"data protection failed: " + sealed.error()};
  return header + nonce + *sealed;
}

Result<std::string> DataProtection::unprotect(std::string_view blob) {
  // The length test keeps the later substr offsets in range, and coming before key() it stops
  // foreign input from causing a key to be created.
  if (blob.size() < dpd::kHeader + crypto::kNonceLen + crypto::kTagLen ||
      blob.substr(0, dpd::kMagic.size()) != dpd::kMagic) {
    return Error{"The data is not protected data of this system"};
  }
  auto k = key();
  if (!k) return Error{k.error()};
  std::string_view header = blob.substr(0, dpd::kHeader);
  // Comparing ids first separates "another key" from "damaged"; without it both would show up as
  // the same failed open.
  bool same_key = header.substr(dpd::kMagic.size()) == dpd::key_id(*k);
  if (!same_key) {
    crypto::wipe(*k);
    return Error{"The data was protected for another user or key"};
  }
  auto plain = crypto::open(*k, blob.substr(dpd::kHeader, crypto::kNonceLen),
                                  blob.substr(dpd::kHeader + crypto::kNonceLen), header);
  crypto::wipe(*k);
  if (!plain) return Error{"The protected data is damaged"};
  return plain;
}

std::shared_ptr<DataProtection> user_data_protection() {
  // The key path is settled on the first call, so later changes to the environment don't move it.
  static std::shared_ptr<DataProtection> dp = std::make_shared<DataProtection>(DataProtection::default_key_file());
  return dp;
}

Result<std::string> dpapi_protect(std::string_view bytes) { return user_data_protection()->protect(bytes); }
Result<std::string> dpapi_unprotect(std::string_view blob) { return user_data_protection()->unprotect(blob); }

}  // namespace kelo
