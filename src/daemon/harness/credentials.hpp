#pragma once
// The harness screen's requests on detection and credentials: the detected list, a pasted secret, the
// held credential cleared. Each change makes the kept detection stale and answers the harness's fresh record.

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/harness/caches.hpp"
#include "daemon/harness/status/status.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::harness {

// `kept.detection` is the daemon's detection (set).

// Every listed harness's record; `fresh` detects again even when the kept list is fresh. Never fails.
rt::awaitable<std::vector<harness_status::HarnessStatus>> status(Kept kept, std::filesystem::path data_dir, bool fresh);

// The harness's fresh record once the secret is stored; the refusal otherwise (nothing changed).
rt::awaitable<Result<harness_status::HarnessStatus>> auth_set(Kept kept, std::filesystem::path data_dir,
                                                              std::string harness, std::string method,
                                                              std::string secret);

// The same once the held credential is gone.
rt::awaitable<Result<harness_status::HarnessStatus>> auth_clear(Kept kept, std::filesystem::path data_dir,
                                                                std::string harness);

}  // namespace qz::harness
