// The kelo program killed while a queued task's run is open: the row is left
// active on disk, never completed, and the next start fails it.
#include "core/runtime.hpp"
#include "support/build_paths.hpp"
#include "fakes/fake_gateway.hpp"
#include "fakes/test_runtime.hpp"
#include "storage/database.hpp"
#include "support/async.hpp"
#include "support/subprocess.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace kelo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's own gateway ports; another process on them would make the
// test about that process instead.
bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string row_column(const fs::path& db, const std::string& column) {
  SQLite::Database c(db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement s(c, "SELECT " + column + " FROM task_queue WHERE id = 'crash-row'");
  if (!s.executeStep()) return "<no row>";
  return s.getColumn(0).isNull() ? "NULL" : s.getColumn(0).getString();
}

TEST(QueueCrash, RowOfAnOpenRunIsActiveOnDiskAndFailedAfterRestart) {
  // The program bounds its gateway children's memory.
  const fs::path gateway = bounded_fake_gateway_program();
  if (gateway.empty()) GTEST_SKIP() << "no fake gateway fits the gateway's memory bound (KELO_PLAIN_FAKE_GATEWAY)";
  for (std::uint16_t p : {18789, 18790, 18792, 18793}) {
    if (!port_free(p)) GTEST_SKIP() << "port " << p << " is in use";
  }
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path db = data / "kelo.db";
  fs::create_directories(data / "node" / "bin");
  fs::create_directories(data / "sidecar" / "node_modules" / "openclaw");
  std::ofstream(data / "sidecar" / "node_modules" / "openclaw" / "openclaw.mjs") << "// entry\n";
  FakeGatewayControl control(free_port());
  {
    std::ofstream node(data / "node" / "bin" / "node");
    node << "#!/bin/sh\n"
         << "if [ \"$1\" = \"--version\" ]; then printf 'v22.5.0'; exit 0; fi\n"
         << "case \" $* \" in *' --port 18789 '*) export FAKE_GATEWAY_CONTROL_PORT=" << control.port() << ";; esac\n"
         << "shift\n"
         << "exec '" << gateway.string() << "' \"$@\"\n";
  }
  ::chmod((data / "node" / "bin" / "node").c_str(), 0755);

  Env env{{"HOME", (tmp.path() / "home").string()},
          {"KELO_HOME", data.string()},
          {"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
          {"PATH", "/usr/bin:/bin"},
          {"NO_COLOR", "1"}};
  Subprocess kelo({kelo_binary()}, env, tmp.path());
  ASSERT_TRUE(control.wait_ready(30s));
  // Start-up may restart the Executor once to hand it the node's commands:
  // the runs are held open by the instance the node connects to.
  ASSERT_TRUE(eventually(
      [&] {
        try {
          const auto state = control.state();
          for (const auto& c : state["connects"]) {
            if (c.value("text", "").find("\"role\":\"node\"") != std::string::npos) return true;
          }
        } catch (const std::exception&) {
        }
        return false;
      },
      60s));
  control.send({{"cmd", "chat"}, {"mode", "open"}});
  // The row goes in once the program has made its tables and the gateway
  // holds every run open.
  ASSERT_TRUE(eventually(
      [&] {
        try {
          SQLite::Database c(db.string(), SQLite::OPEN_READWRITE, 5000);
          c.exec("INSERT INTO task_queue (id, instruction) VALUES ('crash-row', 'write the crash report')");
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      30s));
  ASSERT_TRUE(eventually([&] { return !control.state()["chat_sends"].empty(); }, 30s));
  kelo.signal(SIGKILL);
  ASSERT_TRUE(kelo.wait(10s).has_value());

  EXPECT_EQ(row_column(db, "status || '|' || (completed_at IS NULL) || '|' || COALESCE(result, 'NULL')"),
            "active|1|NULL");
  TestRuntime rt;
  auto reopened = rt.run(storage::Database::open_file(db, rt.rt.blocking_pool(), std::make_shared<ManualClock>()));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(row_column(db, "status || '|' || error"), "failed|Kelo restarted while task was running");
}

}  // namespace
}  // namespace kelo::test
