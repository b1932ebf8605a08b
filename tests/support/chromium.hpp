#pragma once
// A real Chromium for the tests, headless, with the gateway's extension
// loaded from the folder Kelo installs and every request it makes sent
// through a proxy (loopback included), as a user's browser attached to Kelo
// runs. The tests drive it only as its user would: they set the extension's
// options and press its toolbar button.
#include "support/subprocess.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kelo::test {

// The browser program: KELO_CHROMIUM when set, else chromium (or
// chromium-browser, google-chrome) on PATH.
std::optional<std::filesystem::path> find_chromium();

class Chromium {
 public:
  Chromium() = default;
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Starts the browser with the unpacked extension in `extension_dir`, all
  // its requests through the proxy on 127.0.0.1:`proxy_port`, its one tab
  // on `first_page`. Empty when it is up (its debugging port known), else
  // what went wrong.
  std::string start(const std::filesystem::path& program, const std::filesystem::path& extension_dir,
                    std::uint16_t proxy_port, const std::string& first_page = "about:blank");

  // What the user does after loading the extension: enters the relay port
  // and the token in its options, then presses its button on the open tab.
  // `node` runs the small driver that does it over the debugging port.
  // Empty when done, else the driver's story.
  // The button is pressed on the tab whose address begins with `tab_url`
  // when one is given.
  std::string attach_extension(const std::filesystem::path& node, std::uint16_t relay_port, const std::string& token,
                               const std::string& tab_url = {});

  std::uint16_t debugging_port() const { return debugging_port_; }

 private:
  TempDir profile_;
  std::unique_ptr<Subprocess> process_;
  std::uint16_t debugging_port_ = 0;
};

}  // namespace kelo::test
