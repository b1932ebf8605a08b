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

Result<std::unique_ptr<DataFolderLock>> DataFolderLock::acquire(const std::filesystem::path& canonical_home) {
  const auto path = canonical_home / kFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    std::string holder;
    char buf[32] = {};
    if (e == EWOULDBLOCK) {
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      std::string text(buf, n > 0 ? std::size_t(n) : 0);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) holder = " (PID " + text + ")";
    }
    ::close(fd);
    if (e != EWOULDBLOCK) return Error{fmt::format("cannot lock {}: {}", path.string(), std::strerror(e))};
    return Error{fmt::format("Another Kelo{} is using the data folder {}; this one stops without opening it", holder,
                             canonical_home.string())};
  }
  // The holder's process id, for the words of a second one.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelo
