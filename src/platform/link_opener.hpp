#pragma once
// The desktop's default handler for links, for back-end flows that open a
// web page in the user's browser.
#include <memory>

namespace kelo {

class LinkOpener;

// Hands web links to the system opener (xdg-open, the URL as its one
// argument, no shell);
// anything but a web or mail link is refused.
std::shared_ptr<LinkOpener> system_link_opener();

}  // namespace kelo
