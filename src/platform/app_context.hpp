#pragma once
// What the shell is built with: the application's configuration. Built once,
// on its own thread with a large stack, before the window exists.
#include <string>

namespace kelo {

struct AppContext {
  std::string product_name = "Kelo";
  std::string identifier = "ai.kelo.app";
  std::string version = "0.1.0";
};

AppContext build_app_context();

}  // namespace kelo
