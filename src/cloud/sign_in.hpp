#pragma once
// Signing in to the cloud service: what a sign-in reply gives the session,
// the password sign-in and registration on the locked session, and the
// browser sign-ins under way, each of which admits one token pair.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::cloud {

struct CloudState;
using nlohmann::json;

// What a successful sign-in reply holds for the session. A reply that is not
// an object holds nothing.
struct SignInReply {
  // `access_token`, else `token` when the reply has no `access_token`;
  // present only when the member chosen is a non-empty text.
  std::optional<std::string> access_token;
  // `refresh_token`: absent keeps the stored one, text replaces it, any
  // other value clears it.
  enum class Refresh { Keep, Set, Clear } refresh = Refresh::Keep;
  std::string refresh_token;
  // `account`, else `user` when the reply has no `account`; any JSON value.
  std::optional<json> account;
};
SignInReply read_sign_in_reply(const json& reply);

enum class SignInKind { Login, Register };

// POST "/auth/login" (or "/auth/register" with the display name) on the
// locked session and the session's update from the reply: {"account",
// "status": "ok"} when signed in, {"error": "Login failed: …"} when the
// cloud refused or gave no token (the session then stays as it was), or the
// client's error text when no readable reply came.
Task<Result<json>> password_sign_in(CloudState& s, SignInKind kind, std::string email, std::string password,
                                    std::string display_name = {});

// The body of a refused sign-in as it may be logged: the password masked
// (also in its JSON-escaped form) and personal data redacted.
std::string loggable_refusal_body(std::string_view body, std::string_view password);

// The browser sign-ins under way. Each is opened by the sign-in start and
// admits one token pair: the first of its listener's pair and a pair that
// reached the front-end another way while the sign-in is within its time.
class BrowserSignIns {
 public:
  // A new sign-in, open until `deadline`; its number.
  std::uint64_t open(Clock::Steady::time_point deadline);
  // Spends sign-in `id` (for its own listener's pair, or as its waiter
  // ends); false when it was spent already.
  bool take(std::uint64_t id);
  // Spends the oldest sign-in still within its time; false when none is.
  bool take_any(Clock::Steady::time_point now);

 private:
  struct Pending {
    std::uint64_t id;
    Clock::Steady::time_point deadline;
  };
  std::mutex m_;
  std::uint64_t next_ = 0;
  std::vector<Pending> pending_;
};

}  // namespace kelo::cloud
