#include "daemon/switches/switches.hpp"

namespace qz::pty {
std::atomic<bool> DISABLED{false};
}

namespace qz::net {
std::atomic<bool> DISABLED{false};
}
