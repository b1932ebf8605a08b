#pragma once
// Linking a broker through the service's connection portal: the brokerage
// user is registered once, a loopback listener waits for the portal's
// return, the portal opens in the browser, and a waiter reports the outcome
// and resumes the tasks that waited for the brokerage.
#include "core/channels.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace kelo {
class EventSink;
class TokenVault;
}  // namespace kelo

namespace kelo::snaptrade {

using json = nlohmann::json;
struct Services;

// Resumes the tasks waiting on a dependency and hands their ids to
// `announce`, both under the agent runner's lock.
using Announce = std::function<void(const std::vector<std::string>& resumed)>;
using ResumeTasks = std::function<Task<void>(std::string dependency, Announce announce)>;

// "kelo-" and 16 hex digits of a new version-4 UUID.
std::string new_brokerage_user_id();

// The body of the portal request.
json portal_request_body(const std::string& broker_slug, const std::string& redirect_url,
                         const std::optional<std::string>& reconnect);

Task<Result<json>> start_snaptrade_connect(std::shared_ptr<Services> services, std::shared_ptr<TokenVault> tokens,
                                           std::shared_ptr<EventSink> app, ResumeTasks resume,
                                           std::string broker_slug);

Task<void> wait_for_broker_connection(std::shared_ptr<Services> services, std::shared_ptr<EventSink> app,
                                      ResumeTasks resume, OneShotReceiver<std::string> ids);

}  // namespace kelo::snaptrade
