/*
 * Reads and writes UserConnection through the shared codec, driven by the record's fields() tuple.
 */
#include "models/connection.hpp"

#include "models/codec.hpp"

namespace kelo::models {

Result<UserConnection> UserConnection::read_json(const nlohmann::json& value) { return read_value<UserConnection>(value); }
nlohmann::json UserConnection::to_json() const { return to_value(*this); }

}  // namespace kelo::models
