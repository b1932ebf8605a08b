/*
 * Reads the device identity from its file and, when that yields none, draws a new one and writes
 * it there. The reader reports its outcome in one record and the loader chooses by it: a usable
 * identity is returned with the file untouched, a missing file leads straight to a new identity,
 * and a regular file with a problem is moved aside first. Failures to read, move or write end in a
 * log warning, not in an error for the caller.
 */
#include "openclaw/device_identity.hpp"

#include "core/atomic_file.hpp"
#include "core/kept_copy.hpp"
#include "core/logging.hpp"

#include <nlohmann/json.hpp>

namespace kelo::openclaw {

namespace device_identity_detail {

auto logger() { return log::get("kelo_lib::openclaw::client"); }

// The identity kept in `file`, or why it can't be used: none at all (no
// reason), unreadable (`readable` false) or damaged.
struct Read {
  std::optional<DeviceIdentity> identity;
  std::string problem;
  bool readable = true;
};

Read read_identity(const std::filesystem::path& file) {
  Read out;
  auto text = atomic_file::read_file_if_present(file);
  if (!text) {
    out.problem = text.error();
    out.readable = false;
    return out;
  }
  // The read worked but there is no file: an empty `problem` tells the loader to draw an identity
  // without a warning.
  if (!*text) return out;
  if ((*text)->empty()) {
    out.problem = "it is empty";
    return out;
  }
  // With exceptions off, bad text gives a discarded value, which is no object and so fails the
  // next check.
  auto doc = nlohmann::json::parse(**text, nullptr, false);
  if (!doc.is_object()) {
    out.problem = "it is no JSON object";
    return out;
  }
  auto id = doc.find("device_id");
  auto key = doc.find("private_key");
  if (id == doc.end() || key == doc.end() || !id->is_string() || !key->is_string()) {
    out.problem = "it lacks the texts device_id and private_key";
    return out;
  }
  auto seed = base64url_decode(key->get<std::string>());
  if (!seed || seed->size() != 32) {
    out.problem = "its private_key is not a 32-byte key";
    return out;
  }
  auto identity = DeviceIdentity::from_seed(*seed);
  // A key that doesn't give the id beside it is not this instance's identity.
  if (!identity || identity->device_id() != id->get<std::string>()) {
    out.problem = "its private_key does not give its device_id";
    return out;
  }
  out.identity = std::move(identity);
  return out;
}

}  // namespace device_identity_detail

std::filesystem::path device_identity_path(const std::filesystem::path& app_home) {
  return app_home / "gateway_device.json";
}

std::shared_ptr<const DeviceIdentity> load_device_identity(const std::filesystem::path& file) {
  using namespace device_identity_detail;
  auto kept = read_identity(file);
  if (kept.identity) return std::make_shared<const DeviceIdentity>(std::move(*kept.identity));
  if (!kept.problem.empty()) {
    // A fresh identity is the only way on; the old file is kept under a
    // dated name first, and the gateway will pair this device anew.
    std::error_code ec;
    // `symlink_status` does not follow links, so a symbolic link counts as not regular, as a
    // folder does; neither is moved aside.
    const bool regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec));
    const char* what = kept.readable ? "is damaged" : "cannot be read";
    if (!regular) {
      logger()->warn("The device identity {} {} ({}); a new identity serves this run and the gateway pairs it anew",
                     file.string(), what, kept.problem);
    } else if (auto moved = kept_copy::move_dated(file, "damaged"); !moved) {
      logger()->warn("The device identity {} {} ({}) and could not be kept ({}); a new identity serves this run and "
                     "the gateway pairs it anew",
                     file.string(), what, kept.problem, moved.error());
      // Returns before the write below, so the file that could not be moved is not overwritten.
      // The new identity then lives only in memory, and the next start reads the old file again.
      return std::make_shared<const DeviceIdentity>(DeviceIdentity::generate());
    } else {
      logger()->warn("The device identity {} {} ({}): it was kept as {}, and a new identity replaces it; the gateway "
                     "pairs it anew",
                     file.string(), what, kept.problem, moved->string());
    }
  }
  auto fresh = DeviceIdentity::generate();
  // Both members are needed: `read_identity` derives the id from the seed again and takes the file
  // only when the two agree.
  nlohmann::json doc{{"device_id", fresh.device_id()}, {"private_key", fresh.seed_text()}};
  std::error_code ec;
  // A failure here does not stop the code; the write is tried all the same and its own error is
  // the one logged.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (auto st = atomic_file::write_file(file, doc.dump(2), atomic_file::Mode::Secret); !st) {
    logger()->warn("Device identity not kept, a new one serves this run: {}", st.error());
  }
  return std::make_shared<const DeviceIdentity>(std::move(fresh));
}

}  // namespace kelo::openclaw
