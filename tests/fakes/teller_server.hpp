#pragma once
// A fake of the bank API over mutual TLS: HTTPS with a server certificate of
// the test CA, a client certificate from that CA demanded in the handshake.
// It serves the four GETs of a scripted bank per access token, answers 401
// unless Basic authorization carries a known token and an empty password,
// records path, query, user and certificate subject, and can be scripted to
// answer a path with other statuses, an empty 204, non-JSON bodies or hangs.
// A second, plain port serves a stub Connect script.
#include "fakes/http_server.hpp"
#include "fakes/test_pki.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo::test {

struct FakeBankAccount {
  std::string id;
  std::string name;
  std::string last_four;
  std::string type = "depository";
  std::string subtype = "checking";
  std::string institution = "Test Bank";
  nlohmann::json balances = nlohmann::json{{"available", "100.00"}, {"ledger", "110.00"}};
  nlohmann::json details = nlohmann::json{{"account_number", "000123"}, {"routing_numbers", {{"ach", "021000021"}}}};
  // Served newest first as given; `count` takes the first ones.
  std::vector<nlohmann::json> transactions;
};

struct BankRequest {
  std::string path;   // as sent, percent-encoding kept
  std::string query;
  std::string user;   // from Basic authorization; empty without it
  std::string password;
  std::string subject;
};

class TellerServer {
 public:
  TellerServer();
  ~TellerServer();

  std::string base_url() const { return tls_.base_url(); }
  // The CA the client must trust for this server.
  static const std::string& ca_pem() { return test_pki().ca.cert_pem; }
  // The origin of the stub Connect script.
  std::string connect_host() const { return plain_.base_url(); }

  void add_login(const std::string& token, std::vector<FakeBankAccount> accounts);
  // Answers every request for this path (without its query) with `reply`.
  void script(const std::string& path, Reply reply);
  // What the stub widget reports: a success with these values, or an exit.
  void connect_success(std::string token, std::string enrollment_id);
  void connect_exit();

  std::vector<BankRequest> requests() const;
  std::size_t failed_handshakes() const { return tls_.failed_handshakes(); }
  HttpServer& plain() { return plain_; }

  static nlohmann::json transaction(const std::string& id, const std::string& date, const std::string& amount,
                                    const std::string& description = "Coffee", const std::string& category = "dining");

 private:
  Reply answer(const RecordedRequest& request);

  mutable std::mutex m_;
  std::map<std::string, std::vector<FakeBankAccount>> logins_;
  std::map<std::string, Reply> scripted_;
  std::string connect_token_ = "token_from_widget";
  std::string connect_enrollment_ = "enr_from_widget";
  bool connect_ok_ = true;
  HttpServer tls_;
  HttpServer plain_;
};

}  // namespace kelo::test
