// One instance per user and data folder: a real second `kelo` process hands
// its arguments to the running instance and ends.
#include "platform/single_instance.hpp"
#include "support/async.hpp"
#include "support/build_paths.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

using namespace kelo;
namespace fs = std::filesystem;

namespace {

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondLaunch> got;
  void put(SecondLaunch l) {
    std::lock_guard lk(m);
    got.push_back(std::move(l));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

test::Env env_for(const fs::path& root) {
  return {{"HOME", (root / "home").string()},
          {"KELO_HOME", (root / "data").string()},
          {"XDG_DATA_HOME", (root / "xdg").string()},
          {"XDG_RUNTIME_DIR", root.string()},
          {"PATH", "/usr/bin:/bin"}};
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsOverAndEnds) {
  test::TempDir tmp;
  auto name = single_instance_name("com.kelo.agent", tmp.path() / "data");
  bool handed = true;
  auto primary = SingleInstance::acquire(tmp.path() / "kelo", name, {{"first"}, "/"}, &handed);
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_TRUE(*primary);
  EXPECT_FALSE(handed);
  struct stat st{};
  ASSERT_EQ(::stat((tmp.path() / "kelo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the socket folder is the user's alone";

  Inbox inbox;
  (*primary)->start([&](SecondLaunch l) { inbox.put(std::move(l)); });

  auto [status, out] = test::run_program({test::kelo_binary(), "kelo://checkout/success?session_id=x", "second arg"},
                                         env_for(tmp.path()), tmp.path());
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(inbox.wait_for(1));
  ASSERT_EQ(inbox.got[0].args.size(), 3u);
  EXPECT_EQ(fs::path(inbox.got[0].args[0]).filename(), "kelo");
  EXPECT_EQ(inbox.got[0].args[1], "kelo://checkout/success?session_id=x");
  EXPECT_EQ(inbox.got[0].args[2], "second arg");
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "sessions")) << "the second process started no back end";

  // A launch on another data folder is an instance of its own and does not
  // come here: it starts, so stop it.
  auto env = env_for(tmp.path());
  env["KELO_HOME"] = (tmp.path() / "other").string();
  test::Subprocess other({test::kelo_binary()}, env, tmp.path());
  for (int i = 0; i < 500 && !fs::exists(tmp.path() / "other" / "sessions"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(tmp.path() / "other" / "sessions"));
  other.signal(SIGTERM);
  EXPECT_EQ(other.wait(), 0);
  EXPECT_EQ(inbox.got.size(), 1u);
}

TEST(SingleInstance, LeftoverSocketOfADeadInstanceIsTakenOver) {
  test::TempDir tmp;
  auto dir = tmp.path() / "kelo";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  // A socket file nobody listens on, as a crashed instance leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = (dir / "app.sock").string();
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);

  bool handed = true;
  auto first = SingleInstance::acquire(dir, "app", {{"a"}, "/"}, &handed);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(handed);
  Inbox inbox;
  (*first)->start([&](SecondLaunch l) { inbox.put(std::move(l)); });

  // In-process second launch: same protocol, answered by the first.
  auto second = SingleInstance::acquire(dir, "app", {{"b", "kelo://connect/return"}, "/work"}, &handed);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  EXPECT_TRUE(handed);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"b", "kelo://connect/return"}));
  EXPECT_EQ(inbox.got[0].cwd, "/work");

  // Once the first has gone, the next launch becomes the instance.
  first->reset();
  auto third = SingleInstance::acquire(dir, "app", {{"c"}, "/"}, &handed);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(*third);
  EXPECT_FALSE(handed);
}

TEST(SingleInstance, AnInstanceThatHoldsTheLockButDoesNotAnswerIsNotBypassed) {
  test::TempDir tmp;
  auto dir = tmp.path() / "kelo";
  bool handed = false;
  // Holds the lock, never listens: a hung first instance.
  auto first = SingleInstance::acquire(dir, "app", {{"a"}, "/"}, &handed);
  ASSERT_TRUE(first && *first);
  ::unlink((*first)->socket_path().c_str());
  auto second = SingleInstance::acquire(dir, "app", {{"b"}, "/"}, &handed, std::chrono::milliseconds(100),
                                       std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  EXPECT_FALSE(handed);
  EXPECT_TRUE(is_other_instance_error(second.error())) << second.error();

  // A folder that cannot be used at all is not mistaken for another instance.
  auto blocked = tmp.path() / "file";
  std::ofstream(blocked) << "x";
  auto none = SingleInstance::acquire(blocked / "sub", "app", {{"c"}, "/"}, &handed);
  ASSERT_FALSE(none);
  EXPECT_FALSE(is_other_instance_error(none.error())) << none.error();
}

// A launch that meets an instance in its end (its listener closed, its lock
// still held until its process is gone) waits for the lock and is then the
// running instance itself, instead of ending with no window.
TEST(SingleInstance, ALaunchMeetingAnInstanceInItsEndWaitsAndStarts) {
  test::TempDir tmp;
  auto dir = tmp.path() / "kelo";
  test::LogCapture log("kelo");
  bool handed = false;
  auto first = SingleInstance::acquire(dir, "app", {{"a"}, "/"}, &handed);
  ASSERT_TRUE(first && *first);
  ::unlink((*first)->socket_path().c_str());  // as its end does first
  auto second = std::async(std::launch::async, [&dir] {
    bool given = true;
    auto r = SingleInstance::acquire(dir, "app", {{"b"}, "/"}, &given, std::chrono::milliseconds(100),
                                     std::chrono::milliseconds(60000));
    return std::pair{std::move(r), given};
  });
  ASSERT_TRUE(test::eventually([&] { return log.contains("waiting up to 60 s for it to end"); }));
  first->reset();  // the earlier instance's process is gone
  auto [instance, given] = second.get();
  ASSERT_TRUE(instance) << instance.error();
  EXPECT_TRUE(*instance);
  EXPECT_FALSE(given);
  EXPECT_TRUE(fs::exists((*instance)->socket_path()));
}

TEST(SingleInstance, RefusesAFolderOthersCouldReplace) {
  test::TempDir tmp;
  auto dir = tmp.path() / "link";
  fs::create_directory_symlink(tmp.path(), dir);
  bool handed = false;
  auto r = SingleInstance::acquire(dir, "app", {{}, "/"}, &handed);
  EXPECT_FALSE(r);
}

}  // namespace
