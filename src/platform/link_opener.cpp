/*
 * Refuses any URL that fails is_openable_link, then passes the rest to the process's shared system
 * opener, blocking the caller until the launcher has ended.
 */
#include "platform/link_opener.hpp"

#include "platform/bridge.hpp"
#include "platform/opener.hpp"

namespace kelo {

namespace link_opener_detail {

class XdgLinkOpener final : public LinkOpener {
 public:
  Status open(const std::string& url) override {
    if (!is_openable_link(url)) return Error{"not a web link"};
    return platform::system_opener()->open(url);
  }
};

}  // namespace link_opener_detail

std::shared_ptr<LinkOpener> system_link_opener() { return std::make_shared<link_opener_detail::XdgLinkOpener>(); }

}  // namespace kelo
