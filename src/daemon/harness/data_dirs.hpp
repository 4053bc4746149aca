#pragma once
// Where the harness credential files and the model catalogues live.

#include <filesystem>

#include "core/paths.hpp"

namespace qz::harness_auth {

inline core::ModuleDataDir DATA_DIR;
inline void set_data_dir(std::filesystem::path dir) { DATA_DIR.set(std::move(dir)); }

}  // namespace qz::harness_auth

namespace qz::harness_models {

inline core::ModuleDataDir DATA_DIR;
inline void set_data_dir(std::filesystem::path dir) { DATA_DIR.set(std::move(dir)); }

}  // namespace qz::harness_models
