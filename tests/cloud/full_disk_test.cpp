// The session's settings on a disk that is full: a command whose file cannot
// be written answers with the file's name and the system's reason, and
// neither the running session nor the next start is changed by it.
#include "session_rig.hpp"

#include "core/atomic_file_testing.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

namespace kelo::test {
namespace {

using nlohmann::json;

// The data folder's file whose writes fail as on a full disk; none: all pass.
std::mutex full_disk_mutex;
std::string full_disk_file;

int full_disk_for(const std::filesystem::path& temp) {
  std::lock_guard lk(full_disk_mutex);
  if (full_disk_file.empty()) return 0;
  return temp.filename().string().starts_with(full_disk_file + ".tmp-") ? ENOSPC : 0;
}

struct FullDisk {
  explicit FullDisk(std::string file) {
    {
      std::lock_guard lk(full_disk_mutex);
      full_disk_file = std::move(file);
    }
    atomic_file::testing::set_write_fault(&full_disk_for);
  }
  ~FullDisk() {
    atomic_file::testing::set_write_fault(nullptr);
    std::lock_guard lk(full_disk_mutex);
    full_disk_file.clear();
  }
};

bool phone_relay_running(SessionRig& r) {
  auto g = r.slot->mutex.try_lock();
  return g && r.slot->stop != nullptr;
}

TEST(FullDisk, NoSettingIsAcknowledgedThatWasNotWritten) {
  struct Case {
    const char* file;  // the one that cannot be written
    const char* command;
    json args;
    const char* what;  // the words of what was not saved
    const char* status;
    json unchanged;  // its answer before the call, after it and after a start
  };
  const json signed_out = {{"authenticated", false}};
  const json mobile_off = {{"authenticated", true}, {"enabled", false}};
  const std::vector<Case> cases = {
      {"auth.json", "cloud_login", {{"email", "ada@example.com"}, {"password", "right horse"}}, "the sign-in",
       "cloud_account_status", signed_out},
      {"relay.json", "cloud_relay_set_passphrase", {{"passphrase", "long enough"}}, "the remote access settings",
       "cloud_relay_status", {{"connected", false}, {"enabled", false}, {"has_passphrase", false}}},
      {"mobile.json", "mobile_access_set_enabled", {{"enabled", true}}, "mobile access", "mobile_access_get_status",
       mobile_off},
      {"relay_token.json", "mobile_access_set_enabled", {{"enabled", true}}, "the relay token",
       "mobile_access_get_status", mobile_off},
      {"device.json", "mobile_access_set_enabled", {{"enabled", true}}, "the device id", "mobile_access_get_status",
       mobile_off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SessionRig r;
    r.server.add_user("ada@example.com", "right horse", "Ada");
    if (std::string_view(c.command) != "cloud_login") {
      ASSERT_TRUE(r.call("cloud_login", {{"email", "ada@example.com"}, {"password", "right horse"}}).ok);
    }
    ASSERT_EQ(r.call(c.status), answered(c.unchanged));
    {
      FullDisk full(c.file);
      auto answer = r.call(c.command, c.args);
      ASSERT_FALSE(answer.ok) << answer.value.dump();
      ASSERT_TRUE(answer.value.is_string()) << answer.value.dump();
      const std::string error = answer.value.get<std::string>();
      const std::string path = r.file(c.file).string();
      EXPECT_TRUE(error.starts_with(std::string("Could not save ") + c.what + " to " + path + ": cannot write " +
                                           path + ".tmp-"))
          << error;
      EXPECT_TRUE(error.ends_with(": No space left on device (os error 28)")) << error;
      EXPECT_EQ(r.call(c.status), answered(c.unchanged));
      EXPECT_FALSE(phone_relay_running(r));
    }
    // The next start is as before the call.
    r.restore();
    EXPECT_EQ(r.call(c.status), answered(c.unchanged));
    // With room again the same call is taken and kept.
    ASSERT_TRUE(r.call(c.command, c.args).ok);
    r.restore();
    EXPECT_NE(r.call(c.status), answered(c.unchanged));
    (void)r.call("mobile_access_set_enabled", {{"enabled", false}});
  }
}

}  // namespace
}  // namespace kelo::test
