#include "platform/app_context.hpp"

namespace kelo {

AppContext build_app_context() { return AppContext{}; }

}  // namespace kelo
