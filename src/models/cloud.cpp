/*
 * Gives the cloud records their plain text functions by handing them to the codec templates, so
 * code that includes the records does not need the codec. Reading returns the record or the
 * codec's error. The four file records are written with two blanks per level, the token records on
 * one line.
 */
#include "models/cloud.hpp"

#include "models/codec.hpp"
#include "models/ids.hpp"

namespace kelo::models {

Result<AuthState> AuthState::from_text(std::string_view text) { return read_text<AuthState>(text); }
// The `models::` is needed: inside the member function a bare `to_text` finds the member itself,
// which takes no arguments.
std::string AuthState::to_text() const { return models::to_text(*this, 2); }
Result<RelayConfig> RelayConfig::from_text(std::string_view text) { return read_text<RelayConfig>(text); }
std::string RelayConfig::to_text() const { return models::to_text(*this, 2); }
Result<MobileConfig> MobileConfig::from_text(std::string_view text) { return read_text<MobileConfig>(text); }
std::string MobileConfig::to_text() const { return models::to_text(*this, 2); }
DeviceFile DeviceFile::make() { return DeviceFile{new_uuid_v4()}; }
Result<DeviceFile> DeviceFile::from_text(std::string_view text) { return read_text<DeviceFile>(text); }
std::string DeviceFile::to_text() const { return models::to_text(*this, 2); }
Result<TokenEntry> TokenEntry::from_text(std::string_view text) { return read_text<TokenEntry>(text); }
std::string TokenEntry::to_text() const { return models::to_text(*this); }
Result<TokenBundle> TokenBundle::from_text(std::string_view text) { return read_text<TokenBundle>(text); }
std::string TokenBundle::to_text() const { return models::to_text(*this); }
Result<EncryptedTokenBundle> EncryptedTokenBundle::from_text(std::string_view text) {
  return read_text<EncryptedTokenBundle>(text);
}
std::string EncryptedTokenBundle::to_text() const { return models::to_text(*this); }

}  // namespace kelo::models
