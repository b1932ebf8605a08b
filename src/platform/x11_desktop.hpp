#pragma once
// The desktop on an X11 display: input through XTest, capture through
// XGetImage over the RandR monitors, the CLIPBOARD selection. No X11 header
// here: its macros (None, Bool, Status) clash with the rest of the code.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "desktop/backend.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kelo::platform {

// Opens `display`, or $DISPLAY when empty, on a thread of its own. Fails when
// there is no display or it lacks XTest. The clock bounds clipboard reads.
Result<std::shared_ptr<desktop::DesktopBackend>> open_x11_desktop(std::shared_ptr<Clock> clock,
                                                                  std::string display = {});

// Opens the X11 back end on $DISPLAY at each call, or the null one when there
// is no usable display; never fails.
std::function<std::shared_ptr<desktop::DesktopBackend>()> x11_desktop_opener(std::shared_ptr<Clock> clock);

}  // namespace kelo::platform
