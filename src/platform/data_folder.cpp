#include "platform/data_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kelo {

namespace data_folder_detail {

std::string account_name(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return fmt::format("{} ({})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

// One line for a path that is another account's or open to others; none when sound.
std::string problem(const std::filesystem::path& p, const char* what) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  const unsigned mode = st.st_mode & 07777;
  if (st.st_uid != ::geteuid()) {
    return fmt::format("The {} {} belongs to another account, {} (mode {:04o}): its owner can read and change what "
                       "Kelo keeps there",
                       what, p.string(), account_name(st.st_uid), mode);
  }
  if ((mode & 077) != 0) {
    const bool closed = ::chmod(p.c_str(), mode & 07700) == 0;
    return fmt::format("The {} {} is open to other accounts (mode {:04o}, owner {}): {}", what, p.string(), mode,
                       account_name(st.st_uid), closed ? "Kelo made it private to its owner" : "it could not be closed");
  }
  return {};
}

}  // namespace data_folder_detail

std::vector<std::string> check_data_folder(const std::filesystem::path& home) {
  namespace dfd = data_folder_detail;
  std::vector<std::string> out;
  const std::filesystem::path dir = home.empty() ? std::filesystem::path(".") : home;
  if (auto p = dfd::problem(dir, "data folder"); !p.empty()) out.push_back(std::move(p));
  for (const char* name : {"kelo.db", "vault.json", ".vault_passphrase"}) {
    if (auto p = dfd::problem(dir / name, "data file"); !p.empty()) out.push_back(std::move(p));
  }
  return out;
}

Result<std::filesystem::path> canonical_data_folder(const std::filesystem::path& home) {
  const std::filesystem::path dir = home.empty() ? std::filesystem::path(".") : home;
  std::error_code ec;
  auto real = std::filesystem::canonical(dir, ec);
  if (!ec) return real;
  // A folder still to be made: the part that exists resolved, the rest as
  // written, without a trailing slash.
  auto weak = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return Error{"cannot resolve the data folder " + home.string() + ": " + ec.message()};
  std::string text = weak.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text);
}

namespace data_folder_detail {

// The process id the holder wrote into the lock file, as " (PID n)"; nothing
// when the file is gone or holds something else.
std::string holder_words(const std::filesystem::path& pid_file) {
  int fd = ::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  std::string text(buf, n > 0 ? std::size_t(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return " (PID " + text + ")";
}

}  // namespace data_folder_detail

// The lock is on the folder itself, opened as a directory: no unlink of a
// file inside it (a sync tool, a clean-up of dot files) takes it away, and
// every spelling of the folder reaches the same inode. `.kelo.lock` only
// carries the holder's process id for a second one's words; a folder where
// it cannot be written is one Kelo cannot use.
bool is_folder_in_use(const std::string& error) { return error.starts_with(DataFolderLock::kInUse); }

Result<std::unique_ptr<DataFolderLock>> DataFolderLock::acquire(const std::filesystem::path& canonical_home) {
  const auto path = canonical_home / kFileName;
  int dir = ::open(canonical_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Error{fmt::format("cannot open {}: {}", canonical_home.string(), std::strerror(errno))};
  if (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(dir);
    if (e != EWOULDBLOCK) return Error{fmt::format("cannot lock {}: {}", canonical_home.string(), std::strerror(e))};
    return Error{fmt::format("{}{} is using the data folder {}; this one stops without opening it", kInUse,
                             data_folder_detail::holder_words(path), canonical_home.string())};
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int e = errno;
    ::close(dir);
    return Error{fmt::format("cannot open {}: {}", path.string(), std::strerror(e))};
  }
  // The holder's process id, for the words of a second one.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  ::close(fd);
  return std::unique_ptr<DataFolderLock>(new DataFolderLock(dir));
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelo
