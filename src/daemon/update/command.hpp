#pragma once
// `qz self-update`: the choice of the build to install, the version report of --check, report mode (the
// outcome written into the update status record), the error line and the exit status. Blocks for as long
// as the update takes.

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/update/context.hpp"
#include "daemon/update/vocab.hpp"

namespace qz::update {

// The parsed options of `qz self-update`.
struct UpdateOpts {
  std::optional<std::filesystem::path> artifact;
  bool from_self = false;
  bool when_idle = false;
  bool check = false;
  std::optional<std::string> version;
};

// The whole command: its exit status.
int run(const UpdateOpts& opts);
int run(const UpdateOpts& opts, const Context& ctx, bool report);

Result<Outcome> run_inner(const UpdateOpts& opts, const Context& ctx);
Result<Outcome> check_latest(const Context& ctx);

}  // namespace qz::update
