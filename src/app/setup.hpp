#pragma once
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace kelo {

namespace cloud {
struct CloudSettings;
}

// What the window's pages are told of the outside services in `cloud`: every
// address under its published name, fetches allowed to the cloud service,
// images to the logo and icon services.
PageSettings page_settings_for(const cloud::CloudSettings& cloud);

// The setup hook: runs once on the main thread before the event loop. It
// never waits: the back end comes up in a background task.
void setup_app(Shell& shell, Runtime& runtime);

}  // namespace kelo
