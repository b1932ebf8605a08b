#pragma once
// The data folder as one running back end's own: whose it is and who else may
// open it, and the lock that keeps a second back end out of it however its
// path is spelled.
#include "core/result.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelo {

// What is wrong with the folder and its secret files (kelo.db, vault.json,
// .vault_passphrase): one that belongs to another account or is open to the
// group or others, each line with its path, owner and mode. One of the
// user's own that is open is closed to its owner. Nothing for a folder that
// does not exist yet.
std::vector<std::string> check_data_folder(const std::filesystem::path& home);

// The folder as the kernel names it (links and "." resolved, no trailing
// slash); of one still to be made, the part that exists. An empty path is
// the working folder.
Result<std::filesystem::path> canonical_data_folder(const std::filesystem::path& home);

// An exclusive lock on the canonical data folder itself, held for the
// process's life (and let go by the kernel when it ends however it ends). It
// is met by any process on the same folder: another spelling of its path,
// another runtime folder, another network namespace.
bool is_folder_in_use(const std::string& error);

class DataFolderLock {
 public:
  // The lock, or an error that names the folder and, where the holder wrote
  // it, the other back end's process id.
  static Result<std::unique_ptr<DataFolderLock>> acquire(const std::filesystem::path& canonical_home);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  static constexpr const char* kFileName = ".kelo.lock";
  // The words of a refusal that another back end holds the folder (as
  // opposed to one that cannot be opened or locked at all).
  static constexpr const char* kInUse = "Another Kelo";

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kelo
