#pragma once
// update/: self-update: releases checked, downloaded, verified, swapped in and rolled back.
//
// The install itself: one update at a time under the update lock, never while a turn runs, always from a
// staged copy that proved it runs, with a rollback point restored when the new daemon does not come up with
// the expected version. Blocks for as long as the install takes.

#include <filesystem>

#include "daemon/update/context.hpp"
#include "daemon/update/vocab.hpp"
#include "support/error.hpp"

namespace qz::update {

Result<Outcome> install_inner(const Context& ctx, const std::filesystem::path& source, SourceKind kind, bool when_idle);

}  // namespace qz::update
