#pragma once
// For tests only: make the folder flush after a commit's rename fail.
#include <filesystem>

namespace kelo::atomic_file::testing {

// Called with the commit's target after the rename; true fails the flush as
// the disk would (EIO). Null restores the real flush.
using FolderSyncFault = bool (*)(const std::filesystem::path& target);
void set_folder_sync_fault(FolderSyncFault fault);

}  // namespace kelo::atomic_file::testing
