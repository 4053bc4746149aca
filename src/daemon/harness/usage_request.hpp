#pragma once
// The harness screen's question of how much of an account's rate-limit windows is used.

#include <filesystem>
#include <optional>
#include <string>

#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::harness {

// `harness.usage`: the usage of the account (none: the default), or the refusal (invalid_params).
rt::awaitable<Result<protocol::session::HarnessUsage>> usage(std::filesystem::path data_dir, std::string harness,
                                                             std::optional<std::string> account);

}  // namespace qz::harness
