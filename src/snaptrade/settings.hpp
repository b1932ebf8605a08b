#pragma once
// What the brokerage parts reach the outside with. The defaults are the
// service's own address and the loopback ports the portal returns to; tests
// point them at loopback fakes and free ports.
#include <cstdint>
#include <string>

namespace kelo::snaptrade {

struct Settings {
  std::string base_url = "https://api.snaptrade.com/api/v1";
  std::uint16_t callback_first_port = 17370;
  std::uint16_t callback_last_port = 17379;
};

}  // namespace kelo::snaptrade
