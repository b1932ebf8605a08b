/*
 * Checks how load_device_identity treats its file in a temporary home: it makes the identity on
 * first use, gives the same one back later, and replaces it when the content is unusable. The
 * damaged cases write bad text over one good file, load again, and then compare the new identity,
 * the copy set aside and the logged reason.
 */
#include "openclaw/device_identity.hpp"

#include "support/log_capture.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

namespace kelo::openclaw {
namespace {

using nlohmann::json;

// Replaces the whole content; the stream is closed at the end of the statement, so the next load
// sees all of it.
void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The identity is made once and kept: later loads give the same device,
// whose proof a gateway accepts under the same id.
TEST(DeviceIdentityFile, MadeOnceKeptOwnerOnlyAndReused) {
  test::TempDir home;
  auto file = device_identity_path(home.path());
  auto first = load_device_identity(file);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // No permission bit for group or others may be set: 0600 passes, 0644 would leave 044.
  EXPECT_EQ(st.st_mode & 077, 0u);
  auto doc = json::parse(test::read_file(file));
  EXPECT_EQ(doc["device_id"], first->device_id());
  auto again = load_device_identity(file);
  EXPECT_EQ(again->device_id(), first->device_id());
  EXPECT_EQ(again->public_key(), first->public_key());
  // Ed25519 signatures are deterministic, so equal ones show that the private key was kept too.
  EXPECT_EQ(again->sign("same text"), first->sign("same text"));
}

// Whatever doesn't give back a whole identity is replaced by a new one,
// said with the reason, the old file kept under a dated name beside it.
TEST(DeviceIdentityFile, UnusableContentIsKeptAndReplaced) {
  test::LogCapture log("kelo_lib::openclaw::client");
  test::TempDir home;
  auto file = device_identity_path(home.path());
  auto kept = load_device_identity(file);
  auto doc = json::parse(test::read_file(file));
  json other_id = doc;
  // The right length for an id, but not the one its key gives.
  other_id["device_id"] = std::string(64, 'a');
  json short_key = doc;
  // Valid base64, but only 3 bytes long.
  short_key["private_key"] = "AAAA";
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"empty", "", "it is empty"},
      {"not JSON", "{device", "it is no JSON object"},
      {"no key", json{{"device_id", doc["device_id"]}}.dump(), "it lacks the texts device_id and private_key"},
      {"key of another id", other_id.dump(), "its private_key does not give its device_id"},
      {"short key", short_key.dump(), "its private_key is not a 32-byte key"},
      {"id as a number", json{{"device_id", 5}, {"private_key", doc["private_key"]}}.dump(),
       "it lacks the texts device_id and private_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the copy left by the case before, so that exactly one can be expected below.
    for (const auto& e : std::filesystem::directory_iterator(home.path())) {
      if (e.path() != file) std::filesystem::remove(e.path());
    }
    write(file, c.text);
    auto fresh = load_device_identity(file);
    EXPECT_NE(fresh->device_id(), kept->device_id());
    EXPECT_EQ(json::parse(test::read_file(file))["device_id"], fresh->device_id());
    std::vector<std::filesystem::path> copies;
    for (const auto& e : std::filesystem::directory_iterator(home.path())) {
      if (e.path().filename().string().starts_with("gateway_device.json.damaged-")) copies.push_back(e.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_file(copies[0]), c.text);
    EXPECT_TRUE(log.contains("The device identity " + file.string() + " is damaged (" + c.reason + "): it was kept as " +
                             copies[0].string() + ", and a new identity replaces it"))
        << ::testing::PrintToString(log.lines());
  }
}

// A file that can't be written still gives an identity for the run.
TEST(DeviceIdentityFile, UnwritableFileStillGivesAnIdentity) {
  test::TempDir home;
  auto file = device_identity_path(home.path());
  // A directory in the file's place can be neither read nor overwritten as a file.
  std::filesystem::create_directories(file / "in-the-way");
  auto a = load_device_identity(file);
  auto b = load_device_identity(file);
  ASSERT_TRUE(a && b);
  // Nothing could be stored, so each load makes an identity of its own.
  EXPECT_NE(a->device_id(), b->device_id());
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

}  // namespace
}  // namespace kelo::openclaw
