#pragma once
// The harness screen's question of how much of an account's rate-limit windows is used.

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/harness/login.hpp"
#include "support/rt/types.hpp"

namespace qz::harness {

// `harness.usage`: the HarnessUsage JSON of the account (none: the default), or the refusal.
rt::awaitable<Answer> usage(std::filesystem::path data_dir, std::string harness, std::optional<std::string> account);

}  // namespace qz::harness
