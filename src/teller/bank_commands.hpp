#pragma once
// The front-end's bank commands: the credential bundle, the live account
// data, the linked logins and the Connect flow. The command table in
// commands/teller.cpp only reads their arguments.
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "teller/callback.hpp"
#include "teller/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelo {
class EventSink;
class LinkOpener;
class VaultCell;
namespace agent {
struct RunnerCell;
}
namespace skills {
struct SkillRegistryCell;
}
}  // namespace kelo

namespace kelo::teller {

using json = nlohmann::json;

// What the commands and the Connect flow's waiting task share.
struct BankHandles {
  std::shared_ptr<VaultCell> vault;
  std::shared_ptr<const TellerEnv> env;
  std::shared_ptr<skills::SkillRegistryCell> skills;
  std::shared_ptr<agent::RunnerCell> runner;
  std::shared_ptr<EventSink> app;
};

// "****" for up to four bytes, else the first four bytes and "****".
std::string app_id_preview(std::string_view app_id);

Task<Result<json>> teller_has_credentials(VaultCell& vault);
Task<Result<json>> teller_save_credentials(BankHandles h, std::string zip_path, std::string app_id);
Task<Result<json>> teller_clear_credentials(BankHandles h);

Task<Result<json>> teller_get_accounts(BankHandles h);
Task<Result<json>> teller_get_balance(BankHandles h, std::string account_id);
Task<Result<json>> teller_get_transactions(BankHandles h, std::string account_id, std::optional<std::uint32_t> count);

Task<Result<json>> teller_list_enrollments(VaultCell& vault);
Task<Result<json>> teller_remove_enrollment(VaultCell& vault, std::string enrollment_id);

// Starts the listener, opens the launcher page with `opener` and leaves the
// waiting to a task of its own.
Task<Result<json>> teller_start_connect(BankHandles h, std::shared_ptr<LinkOpener> opener);
// Waits for the pair, stores the login, registers the tools again, tells the
// front-end and resumes the tasks that waited for a bank.
Task<void> wait_for_teller_enrollment(BankHandles h, EnrollmentReceiver receiver);
// The save steps; the institution name, or the error text.
Task<Result<std::string>> save_teller_enrollment(BankHandles h, CallbackPair pair);

}  // namespace kelo::teller
