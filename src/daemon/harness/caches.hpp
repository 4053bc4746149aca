#pragma once
// harness/: harness management: the harness screen's requests, and its parts in subfolders.
//
// What the daemon keeps about a harness that a change of its installation, credentials or accounts makes
// stale: the list detection found, the usage of its accounts and the model catalogs it offered.

#include <memory>
#include <string_view>

namespace qz::harness_models {
class Catalogs;
}

namespace qz::harness_status {
class Detection;
}

namespace qz::harness {

// The daemon's kept parts (areas/areas.hpp); an empty one has nothing to forget.
struct Kept {
  std::shared_ptr<harness_status::Detection> detection;
  std::shared_ptr<harness_models::Catalogs> catalogs;

  // Usage and catalogs: a change of credentials or accounts.
  void forget(std::string_view harness) const;
  // The model catalogs only: a change of the installation.
  void forget_catalogs(std::string_view harness) const;
  // Detection runs again at its next request.
  void detection_stale() const;
};

}  // namespace qz::harness
