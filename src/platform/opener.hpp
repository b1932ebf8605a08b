#pragma once
// Handing a link to the user's default application: the system opener
// (`xdg-open`) started directly with the link as its one argument, never
// through a shell; and the check of the links the front-end may open.
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kelo::platform {

struct ExternalOpener {
  // The launcher program, looked up on PATH.
  std::string program = "xdg-open";
  // Replaces the launcher when set (tests).
  std::function<Status(const std::string&)> hand_over;
  // The one folder a file link may name (the log folder); none when empty.
  std::filesystem::path log_folder;

  // Returns once the launcher has ended; its failure as text.
  Status open(const std::string& url) const;
};

// The process's own opener, which may show the process's log folder.
std::shared_ptr<ExternalOpener> system_opener();
// Where the launcher is waited for, off the run time's threads: a thread of
// its own beside the blocking pool, since a launcher may take as long as the
// desktop's handler likes. The run time keeps it and stops it with its own.
asio::thread_pool& opener_pool(const asio::any_io_executor& ex);

// The browser's extension page, or an absolute http, https or mailto URL;
// otherwise "Invalid URL: {}" or the blocked-scheme text.
Status check_external_url(const std::string& url);

// The link to hand over: `url` itself when it passes the check above, or, for
// a file link whose decoded path resolves to exactly `log_folder` (no dot
// segments, no query or fragment, no host but localhost), a file link of the
// resolved folder. Any other file link gets the blocked-scheme text.
Result<std::string> external_link(const std::string& url, const std::filesystem::path& log_folder);

}  // namespace kelo::platform
