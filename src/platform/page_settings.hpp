#pragma once
// What the window's pages are told about the outside services they reach
// themselves: named addresses, published read-only to every page, and which
// of them the served content policy opens to fetches and to images.
#include <string>
#include <utility>
#include <vector>

namespace kelo {

struct PageSettings {
  // Name and text, in order; the page reads them as
  // window.__KELO_SHELL__.settings.
  std::vector<std::pair<std::string, std::string>> values;
  // Addresses whose origins the page may fetch from, and load images from.
  std::vector<std::string> connect;
  std::vector<std::string> images;
};

}  // namespace kelo
