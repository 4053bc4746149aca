#pragma once
// Where the skill store lives.

#include <filesystem>

#include "core/paths.hpp"

namespace qz::skills {

inline core::ModuleDataDir DATA_DIR;
inline void set_data_dir(std::filesystem::path dir) { DATA_DIR.set(std::move(dir)); }

}  // namespace qz::skills
