#include "openclaw/device_identity.hpp"

#include "core/atomic_file.hpp"
#include "core/logging.hpp"

#include <nlohmann/json.hpp>

namespace kelo::openclaw {

namespace device_identity_detail {

auto logger() { return log::get("kelo_lib::openclaw::client"); }

std::optional<DeviceIdentity> read_identity(const std::filesystem::path& file) {
  auto text = atomic_file::read_file_if_present(file);
  if (!text || !*text) return std::nullopt;
  auto doc = nlohmann::json::parse(**text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto id = doc.find("device_id");
  auto key = doc.find("private_key");
  if (id == doc.end() || key == doc.end() || !id->is_string() || !key->is_string()) return std::nullopt;
  auto seed = base64url_decode(key->get<std::string>());
  if (!seed || seed->size() != 32) return std::nullopt;
  auto identity = DeviceIdentity::from_seed(*seed);
  // A key that doesn't give the id beside it is not this instance's identity.
  if (!identity || identity->device_id() != id->get<std::string>()) return std::nullopt;
  return identity;
}

}  // namespace device_identity_detail

std::filesystem::path device_identity_path(const std::filesystem::path& app_home) {
  return app_home / "gateway_device.json";
}

std::shared_ptr<const DeviceIdentity> load_device_identity(const std::filesystem::path& file) {
  using namespace device_identity_detail;
  if (auto kept = read_identity(file)) return std::make_shared<const DeviceIdentity>(std::move(*kept));
  auto fresh = DeviceIdentity::generate();
  nlohmann::json doc{{"device_id", fresh.device_id()}, {"private_key", fresh.seed_text()}};
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (auto st = atomic_file::write_file(file, doc.dump(2), atomic_file::Mode::Secret); !st) {
    logger()->warn("Device identity not kept, a new one serves this run: {}", st.error());
  }
  return std::make_shared<const DeviceIdentity>(std::move(fresh));
}

}  // namespace kelo::openclaw
