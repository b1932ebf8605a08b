/*
 * Replaces and reads whole files over POSIX calls, returning failures as the system's text.
 * write_file picks the temporary path, has write_synced fill and flush it, then has commit rename
 * it and flush the folder through sync_dir. The order matters: renaming bytes not yet flushed
 * could leave a truncated target after a crash. Both readers share one loop, and two process-wide
 * hooks let tests fail the write or the folder flush.
 */
#include "core/atomic_file.hpp"

#include "core/atomic_file_testing.hpp"
#include "core/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace kelo::atomic_file {

namespace atomic_file_detail {

std::string sys_text(const char* what, const fs::path& p, int err) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// Atomic, so a test can swap a hook while other threads write; null leaves the real call in place.
std::atomic<testing::FolderSyncFault> folder_sync_fault{nullptr};
std::atomic<testing::WriteFault> write_fault{nullptr};

// Closes its descriptor on every return path; -1 means there is nothing to close. The destructor
// drops close's result, so code that needs it must take the descriptor out first.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace atomic_file_detail

using atomic_file_detail::Fd;
using atomic_file_detail::sys_text;

// A failed call can leave `temp` behind, empty or partly written; removing it is the caller's job.
Status write_synced(const fs::path& temp, std::string_view bytes, Mode mode) {
  mode_t perms = mode == Mode::Secret ? 0600 : 0644;
  Fd f;
  f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perms);
  if (f.fd < 0) return Error{sys_text("cannot create", temp, errno)};
  // An existing file keeps its old mode through O_CREAT: tighten it.
  if (mode == Mode::Secret && ::fchmod(f.fd, 0600) != 0) return Error{sys_text("cannot restrict", temp, errno)};
  // Asked after the open, so an injected failure leaves a file to clean up, as a full disk would.
  if (auto fault = atomic_file_detail::write_fault.load(); fault != nullptr) {
    if (int err = fault(temp); err != 0) return Error{sys_text("cannot write", temp, err)};
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // One call may take fewer bytes than offered, so the loop advances by what was taken.
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{sys_text("cannot write", temp, errno)};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return Error{sys_text("cannot flush", temp, errno)};
  // Ownership leaves `f` before the close: otherwise its destructor would close the same number
  // again, which another thread may have been given by then.
  int fd = std::exchange(f.fd, -1);
  if (::close(fd) != 0) return Error{sys_text("cannot close", temp, errno)};
  return ok();
}

Status sync_dir(const fs::path& dir) {
  // A bare file name has an empty parent path, which open refuses, so it stands for the current
  // folder.
  fs::path d = dir.empty() ? fs::path(".") : dir;
  Fd f;
  f.fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f.fd < 0) return Error{sys_text("cannot open folder", d, errno)};
  if (::fsync(f.fd) != 0) return Error{sys_text("cannot flush folder", d, errno)};
  return ok();
}

// The rename is the commit point: once it has happened the target holds the
// new content, so a failing folder flush is logged, not reported as if the
// old content were still in place (a caller would undo what it can't undo).
Status commit(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) return Error{sys_text("cannot rename onto", target, errno)};
  Status synced = ok();
  if (auto fault = atomic_file_detail::folder_sync_fault.load(); fault != nullptr && fault(target)) {
    synced = Error{sys_text("cannot flush folder", target.parent_path(), EIO)};
  } else {
    synced = sync_dir(target.parent_path());
  }
  if (!synced) log::get("kelo_lib::atomic_file")->warn("Replaced {} but {}", target.string(), synced.error());
  return ok();
}

namespace testing {
void set_folder_sync_fault(FolderSyncFault fault) { atomic_file_detail::folder_sync_fault.store(fault); }
void set_write_fault(WriteFault fault) { atomic_file_detail::write_fault.store(fault); }
}  // namespace testing

// Appending to the full path keeps the temporary file in the target's folder, as rename can't
// cross file systems. Calls for one target return the same path, so the caller must keep
// overlapping writes of it within the process apart.
fs::path temp_for(const fs::path& target) {
  static const std::string suffix = [] {
    std::random_device rd;
    char token[24];
    std::snprintf(token, sizeof token, "%08x", rd());
    return ".tmp-" + std::to_string(::getpid()) + "-" + token;
  }();
  fs::path temp = target;
  temp += suffix;
  return temp;
}

Status write_file(const fs::path& target, std::string_view bytes, Mode mode) {
  const fs::path temp = temp_for(target);
  if (auto s = write_synced(temp, bytes, mode); !s) {
    ::unlink(temp.c_str());
    return s;
  }
  // A rename that failed leaves the target as it was and no temporary file.
  auto committed = commit(temp, target);
  if (!committed) ::unlink(temp.c_str());
  return committed;
}

namespace atomic_file_detail {

// Reads what is open on `f`.
Result<std::string> read_all(Fd& f, const fs::path& path) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{sys_text("cannot read", path, errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace atomic_file_detail

Result<std::string> read_file(const fs::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Error{sys_text("cannot open", path, errno)};
  return atomic_file_detail::read_all(f, path);
}

// Only ENOENT counts as absent, which covers a missing parent folder too. A folder at `path` opens
// read-only but fails at the first read, so it comes back as an error.
Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0 && errno == ENOENT) return std::optional<std::string>{};
  if (f.fd < 0) return Error{sys_text("cannot open", path, errno)};
  auto text = atomic_file_detail::read_all(f, path);
  if (!text) return Error{text.error()};
  return std::optional<std::string>(std::move(*text));
}

}  // namespace kelo::atomic_file
