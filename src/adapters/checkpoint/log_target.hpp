#pragma once
// The one log target of the checkpoint store; it logs warnings only.

#include <string_view>

namespace qz::adapters::checkpoint {

inline constexpr std::string_view kTarget = "qz::adapters::checkpoint";

}  // namespace qz::adapters::checkpoint
