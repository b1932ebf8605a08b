#pragma once
// One running instance per user: the first launch holds a lock and listens on
// a Unix-domain socket in the user's runtime folder; a later launch sends its
// arguments and working folder there and ends.
#include "core/result.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelo {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// $XDG_RUNTIME_DIR/kelo (when absolute), else /tmp/kelo-<uid>; created with
// owner-only permissions.
std::filesystem::path single_instance_dir();

// The instance's name: one per identifier and data folder, so that an
// instance on another data folder (a test's) never takes this one's launches.
std::string single_instance_name(const std::string& identifier, const std::filesystem::path& app_home);

class SingleInstance {
 public:
  using Handler = std::function<void(SecondLaunch)>;

  // Either this process becomes the running instance (a listener is
  // returned) or its arguments were handed to the one that runs (nullptr,
  // *handed_over set). An error when neither works. `patience` bounds the
  // wait for a running instance that is still opening its socket;
  // `ending_patience` the wait for one that did not take the launch (one in
  // its end) to let the lock go, after which this process is the instance.
  static Result<std::unique_ptr<SingleInstance>> acquire(
      const std::filesystem::path& dir, const std::string& name, const SecondLaunch& self, bool* handed_over,
      std::chrono::milliseconds patience = std::chrono::milliseconds(2000),
      std::chrono::milliseconds ending_patience = std::chrono::milliseconds(30000));
  ~SingleInstance();

  // Starts taking second launches; `handler` runs on the listener's thread.
  void start(Handler handler);

  const std::filesystem::path& socket_path() const { return socket_; }

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket);
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_;
  Handler handler_;
  std::thread thread_;
};

// True for the error of acquire() when another instance holds the lock but
// did not take the arguments (as opposed to no check being possible).
bool is_other_instance_error(const std::string& error);

// The arguments of this process (the program path first).
std::vector<std::string> own_arguments();

}  // namespace kelo
