#pragma once
// For tests only: make the folder flush after a commit's rename fail, or a
// temporary file's write fail as a full disk would.
#include <filesystem>

namespace kelo::atomic_file::testing {

// Called with the commit's target after the rename; true fails the flush as
// the disk would (EIO). Null restores the real flush.
using FolderSyncFault = bool (*)(const std::filesystem::path& target);
void set_folder_sync_fault(FolderSyncFault fault);

// Called with the temporary file before its bytes are written; a non-zero
// errno fails the write with it (ENOSPC for a full disk). Null restores the
// real write.
using WriteFault = int (*)(const std::filesystem::path& temp);
void set_write_fault(WriteFault fault);

}  // namespace kelo::atomic_file::testing
