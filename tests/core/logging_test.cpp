#include "core/logging.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace kelo;
using log::Filter;
using log::Level;
using namespace std::chrono;

namespace {

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  auto date = sys_days(year_month_day(year(y), month(mo), day(d)));
  return date + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

TEST(LogFilter, TargetsAndLevels) {
  struct Case {
    const char* filter;  // nullptr: the default
    const char* target;
    Level level;
    bool enabled;
  } cases[] = {
      {nullptr, "kelo", Level::Debug, true},
      {nullptr, "kelo_lib::storage", Level::Debug, true},
      {nullptr, "hyper", Level::Debug, false},
      {nullptr, "hyper", Level::Info, true},
      {nullptr, "kelo_lib::vault", Level::Trace, false},
      {"warn", "kelo", Level::Info, false},
      {"kelo_lib::vault=trace,kelo=info", "kelo_lib::vault", Level::Trace, true},
      {"kelo_lib::vault=trace,kelo=info", "kelo_lib::storage", Level::Debug, false},
      {"kelo_lib::vault=trace,kelo=info", "other", Level::Error, false},  // no bare level: off
      {"kelo=off,error", "kelo", Level::Error, false},
      {"KELO=Debug", "KELO", Level::Debug, true},
  };
  for (const auto& c : cases) {
    Filter f = c.filter ? *Filter::parse(c.filter) : Filter::default_filter();
    EXPECT_EQ(f.enabled(c.target, c.level), c.enabled) << (c.filter ? c.filter : "default") << " / " << c.target;
  }
}

TEST(LogFilter, InvalidTextIsRejected) {
  for (const char* bad : {"", " , ", "kelo=loud", "=debug", "kelo=debug,??", "a b=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

TEST(LogFilter, EnvironmentVariableOrDefault) {
  setenv("SPDLOG_LEVEL", "kelo=warn", 1);
  EXPECT_FALSE(Filter::from_env().enabled("kelo", Level::Info));
  setenv("SPDLOG_LEVEL", "not a filter!", 1);
  EXPECT_TRUE(Filter::from_env().enabled("kelo_lib::x", Level::Debug)) << "invalid falls back to the default";
  EXPECT_FALSE(Filter::from_env().enabled("other", Level::Debug));
  unsetenv("SPDLOG_LEVEL");
  EXPECT_TRUE(Filter::from_env().enabled("kelo", Level::Debug));
}

TEST(LogLine, StandardFullFormatInUtc) {
  EXPECT_EQ(log::format_line(utc(2026, 3, 1, 10, 4, 5, 123456), Level::Info, "kelo", "Kelo starting. Log dir: /x"),
            "2026-03-01T10:04:05.123456Z  INFO kelo: Kelo starting. Log dir: /x\n");
  EXPECT_EQ(log::format_line(utc(2026, 3, 1, 0, 0, 0), Level::Error, "kelo_lib::vault", "boom"),
            "2026-03-01T00:00:00.000000Z ERROR kelo_lib::vault: boom\n");
}

TEST(LogLine, CredentialsAreMaskedWhateverTheirShape) {
  struct Case {
    const char* message;
    const char* written;
  };
  const Case cases[] = {
      {"Refresh failed (400): refresh_token=rt-1&grant_type=refresh_token&client_secret=s%2F1",
       "Refresh failed (400): refresh_token=[REDACTED]&grant_type=refresh_token&client_secret=[REDACTED]"},
      {"POST /token code=abc/x+y&code_verifier=v1 redirect_uri=http://l/cb",
       "POST /token code=[REDACTED]&code_verifier=[REDACTED] redirect_uri=http://l/cb"},
      {"body: {\"access_token\": \"at-1\", \"token_type\":\"Bearer\",\"id_token\":\"x\\\"y\"}",
       "body: {\"access_token\": \"[REDACTED]\", \"token_type\":\"Bearer\",\"id_token\":\"[REDACTED]\"}"},
      {"error \"{\\\"refresh_token\\\":\\\"rt-2\\\"}\"", "error \"{\\\"refresh_token\\\":\\\"[REDACTED]\\\"}\""},
      {"Authorization: Bearer at-2.x_y, then", "Authorization: Bearer [REDACTED], then"},
      {"bearer   at-3", "bearer   [REDACTED]"},
      {"id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln end", "id [REDACTED] end"},
      // Quoted, spaced and dict-style shapes.
      {"refresh_token=\"rt-3 with space\" next", "refresh_token=\"[REDACTED]\" next"},
      {"password='pw-1' and", "password='[REDACTED]' and"},
      {"code = c-1 then code= c-2", "code = [REDACTED] then code= [REDACTED]"},
      {"{'password': 'pw-2', 'user': 'u'}", "{'password': '[REDACTED]', 'user': 'u'}"},
      {"client_secret = 'cs-1'", "client_secret = '[REDACTED]'"},
      {"{\"access_token\" : \"at-4\"}", "{\"access_token\" : \"[REDACTED]\"}"},
      {"password=\"unclosed", "password=\"[REDACTED]"},
      // What is not a credential stays as it was.
      {"exit code: 1, \"code\": -32600", "exit code: 1, \"code\": -32600"},
      {"tokens=3 codes=4", "tokens=3 codes=4"},
      {"WWW-Authenticate: Bearer error=\"invalid_token\"", "WWW-Authenticate: Bearer error=\"invalid_token\""},
      {"grant_type=authorization_code&error_code=7 authorization_code", "grant_type=authorization_code&error_code=7 authorization_code"},
      {"Kelo starting. Log dir: /x", "Kelo starting. Log dir: /x"},
      {"eyJ short.no", "eyJ short.no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(log::mask_credentials(c.message), c.written);
    // A masked line masks to itself.
    EXPECT_EQ(log::mask_credentials(c.written), c.written);
  }
  // The file's lines are masked.
  EXPECT_EQ(log::format_line(utc(2026, 3, 1, 0, 0, 0), Level::Error, "k", "token=t-1"),
            "2026-03-01T00:00:00.000000Z ERROR k: token=[REDACTED]\n");
}

TEST(LogLine, OutsideTextWritesOneRecordWhateverItHolds) {
  struct Case {
    const char* message;
    const char* written;
  };
  const Case cases[] = {
      {"failed: bad\r\n2026-01-01T00:00:00.000000Z ERROR kelo: forged",
       "failed: bad\\r\\n2026-01-01T00:00:00.000000Z ERROR kelo: forged"},
      {"id a\x1b[2Jb\x7f", "id a\\u{1b}[2Jb\\u{7f}"},
      {"sep \xe2\x80\xa8 and \xc2\x85 end", "sep \\u{2028} and \\u{85} end"},
      {"a\ttab stays", "a\ttab stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string line = log::format_line(utc(2026, 3, 1, 0, 0, 0), Level::Error, "k", c.message);
    EXPECT_EQ(line, std::string("2026-03-01T00:00:00.000000Z ERROR k: ") + c.written + "\n");
  }
}

TEST(DailyFile, AppendsPerUtcDayAndRollsOverAtMidnight) {
  test::TempDir tmp;
  {
    log::DailyFile f(tmp.path(), "kelo.log");
    f.write(utc(2026, 3, 1, 23, 59, 59), "one\n");
  }
  {
    log::DailyFile f(tmp.path(), "kelo.log");  // a second run the same day appends
    f.write(utc(2026, 3, 1, 23, 59, 59, 999999), "two\n");
    f.write(utc(2026, 3, 2, 0, 0, 0), "three\n");
  }
  EXPECT_EQ(test::read_file(tmp.path() / "kelo.log.2026-03-01"), "one\ntwo\n");
  EXPECT_EQ(test::read_file(tmp.path() / "kelo.log.2026-03-02"), "three\n");
}

TEST(DailyFile, UnopenableFileFallsBackToStandardError) {
  test::TempDir tmp;
  fs::path not_a_dir = tmp.path() / "file";
  std::ofstream(not_a_dir) << "x";
  log::DailyFile f(not_a_dir, "kelo.log");
  testing::internal::CaptureStderr();
  f.write(utc(2026, 3, 1, 1, 0, 0), "still here\n");
  f.write(utc(2026, 3, 1, 1, 0, 1), "and here\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot open log file"), std::string::npos);
  EXPECT_NE(err.find("still here\nand here\n"), std::string::npos);
  EXPECT_EQ(err.find("cannot open log file"), err.rfind("cannot open log file")) << "said once";
}

TEST(LogWriter, FullQueueDropsWithoutBlocking) {
  test::TempDir tmp;
  auto t = utc(2026, 3, 1, 12, 0, 0);
  {
    log::Writer w(std::make_unique<log::DailyFile>(tmp.path(), "kelo.log"), 4, /*start_paused=*/true);
    int accepted = 0;
    auto start = steady_clock::now();
    for (int i = 0; i < 10; ++i) accepted += w.push(t, "line " + std::to_string(i) + "\n") ? 1 : 0;
    EXPECT_LT(steady_clock::now() - start, seconds(5)) << "push never waits for the writer";
    EXPECT_EQ(accepted, 4);
    EXPECT_EQ(w.dropped(), 6u);
    w.resume();
  }  // destruction flushes what was queued
  EXPECT_EQ(test::read_file(tmp.path() / "kelo.log.2026-03-01"), "line 0\nline 1\nline 2\nline 3\n");
}

}  // namespace
