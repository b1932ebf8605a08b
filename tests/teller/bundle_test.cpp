#include "../vault/vault_fixture.hpp"
#include "teller/bundle.hpp"
#include "zip_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace kelo::test {
namespace {

using Entry = std::pair<std::string, std::string>;

// The bundle as the user keeps it: only the owner may read it.
std::filesystem::path write_bundle(const TempDir& dir, const std::string& bytes) {
  auto path = dir.path() / "teller.zip";
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0600);
  return path;
}

const std::string kCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";

TEST(TellerBundle, EntriesCountByTheirLowerCasedEndingAndTheLastOfEachKindWins) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string cert;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"root names", {{"certificate.pem", kCert}, {"private_key.pem", kKey}}, kCert, kKey},
      {"upper case", {{"CERT.PEM", kCert}, {"KEY.PEM", kKey}}, kCert, kKey},
      {"kelvin sign folds to k", {{"bank/cert.pem", kCert}, {"\xE2\x84\xAA" "ey.pem", kKey}}, kCert, kKey},
      {"folders and suffixes", {{"bank/Certificate.PEM", kCert}, {"x/monkey.pem", kKey}, {"readme.txt", "x"}}, kCert, kKey},
      {"later entry wins", {{"old/cert.pem", "old"}, {"cert.pem", kCert}, {"key.pem", kKey}}, kCert, kKey},
      {"empty certificate accepted", {{"cert.pem", ""}, {"key.pem", kKey}}, "", kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto read = teller::read_teller_zip(write_bundle(dir, make_zip(c.entries)));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->cert_pem, c.cert);
    EXPECT_EQ(read->key_pem, c.key);
  }
}

TEST(TellerBundle, BrokenOrIncompleteBundlesFailWithTheirTexts) {
  std::string crc = make_zip({{"cert.pem", kCert}, {"key.pem", kKey}});
  crc[crc.find("MIIB")] = 'X';  // the stored data no longer matches its CRC
  std::string big(teller::kMaxBundleEntryBytes + 1, 'A');
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // trailing "*": a prefix
  };
  const std::vector<Case> cases = {
      {"key only", make_zip({{"key.pem", kKey}}), "cert.pem not found in zip. Expected cert.pem or certificate.pem."},
      {"nothing at all", make_zip({{"readme.txt", "x"}}), "cert.pem not found in zip. Expected cert.pem or certificate.pem."},
      {"certificate only", make_zip({{"cert.pem", kCert}}), "key.pem not found in zip. Expected key.pem or private_key.pem."},
      {"resource fork copy after the certificate",
       make_zip({{"cert.pem", kCert}, {"__MACOSX/._cert.pem", std::string("\x00\x05\x16\x07\xff\xfe", 6)}, {"key.pem", kKey}}),
       "stream did not contain valid UTF-8"},
      {"bad CRC", crc, "*"},
      {"oversize entry", make_zip({{"cert.pem", big}, {"key.pem", kKey}}), "Zip read error: *"},
      {"not a zip", "plain text, not an archive", "Invalid zip file: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto read = teller::read_teller_zip(write_bundle(dir, c.bytes));
    ASSERT_FALSE(read);
    const std::string& want = c.error;
    if (want.back() == '*') {
      EXPECT_EQ(read.error().rfind(want.substr(0, want.size() - 1), 0), 0u) << read.error();
    } else {
      EXPECT_EQ(read.error(), want);
    }
    if (std::string(c.name) == "bad CRC") {
      EXPECT_NE(read.error().find("CRC"), std::string::npos) << read.error();
    }
  }
  TempDir dir;
  EXPECT_EQ(teller::read_teller_zip(dir.path() / "missing.zip").error(),
            "Cannot open zip file: No such file or directory");
}

}  // namespace
}  // namespace kelo::test
