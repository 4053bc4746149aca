#pragma once
// One async mutex per checkpoint repository in this process, so that opening, snapshots and restores of
// one store never overlap. The registry holds weak references only: a mutex lives while a Store or a
// running operation holds it, and dead entries are swept whenever a new mutex is made.

#include <cstddef>
#include <filesystem>
#include <memory>

#include "support/rt/sync.hpp"

namespace qz::adapters::checkpoint {

// The mutex of the store at `git_dir`; the same one for equal paths (compared component by component, so
// a trailing or doubled separator makes no difference) while any handle on it is alive. Never blocks for
// long: the registry's own lock is held for the lookup only.
std::shared_ptr<rt::Mutex> lock_for(const std::filesystem::path& git_dir);

// Entries in the registry, dead ones included (for tests).
std::size_t lock_registry_size();

}  // namespace qz::adapters::checkpoint
