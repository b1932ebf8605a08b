#include "openclaw/device_identity.hpp"

#include "support/subprocess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

namespace kelo::openclaw {
namespace {

using nlohmann::json;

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
  EXPECT_EQ(st.st_mode & 077, 0u);
  auto doc = json::parse(test::read_file(file));
  EXPECT_EQ(doc["device_id"], first->device_id());
  auto again = load_device_identity(file);
  EXPECT_EQ(again->device_id(), first->device_id());
  EXPECT_EQ(again->public_key(), first->public_key());
  EXPECT_EQ(again->sign("same text"), first->sign("same text"));
}

// Whatever doesn't give back a whole identity is replaced by a new one.
TEST(DeviceIdentityFile, UnusableContentIsReplaced) {
  test::TempDir home;
  auto file = device_identity_path(home.path());
  auto kept = load_device_identity(file);
  auto doc = json::parse(test::read_file(file));
  json other_id = doc;
  other_id["device_id"] = std::string(64, 'a');
  json short_key = doc;
  short_key["private_key"] = "AAAA";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not JSON", "{device"},
      {"no key", json{{"device_id", doc["device_id"]}}.dump()},
      {"key of another id", other_id.dump()},
      {"short key", short_key.dump()},
      {"id as a number", json{{"device_id", 5}, {"private_key", doc["private_key"]}}.dump()},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write(file, text);
    auto fresh = load_device_identity(file);
    EXPECT_NE(fresh->device_id(), kept->device_id());
    EXPECT_EQ(json::parse(test::read_file(file))["device_id"], fresh->device_id());
  }
}

// A file that can't be written still gives an identity for the run.
TEST(DeviceIdentityFile, UnwritableFileStillGivesAnIdentity) {
  test::TempDir home;
  auto file = device_identity_path(home.path());
  std::filesystem::create_directories(file / "in-the-way");
  auto a = load_device_identity(file);
  auto b = load_device_identity(file);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->device_id(), b->device_id());
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

}  // namespace
}  // namespace kelo::openclaw
