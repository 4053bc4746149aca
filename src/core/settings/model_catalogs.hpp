#pragma once
// model-catalogs.json in the data dir: the model catalogs probed per harness family, agent and workspace,
// so that clients see the models at once and after a restart. Compact JSON, written whole through a
// temporary file and a rename; the harness-models table calls save with its lock held.
//
// Blocking: every call reads or writes the file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/session.hpp"
#include "support/json/record.hpp"

namespace qz::core::settings::model_catalogs {

struct Entry {
  std::string wire;  // the family's catalog name
  std::optional<std::string> agent;
  std::string workspace;  // absolute and canonical
  protocol::session::ModelCatalog catalog;
  std::uint64_t probed_at_ms = 0;
  bool operator==(const Entry&) const = default;
};
QZ_JSON_RECORD(Entry, (wire, agent, workspace, catalog, probed_at_ms))

// The catalog name of the harness family a text names, or none when it names none. The harness families
// answer it; the caller passes their answer down.
using CatalogName = std::function<std::optional<std::string>(std::string_view)>;

// The entries of the file in file order, a later entry of the same wire, agent and workspace replacing
// the earlier one. Each wire name becomes the catalog name `catalog_name` gives it (so two names of one
// family become one); an entry naming no harness is dropped. A file that cannot be read gives none,
// silently; one that does not parse gives none with a warning.
std::vector<Entry> load(const std::filesystem::path& data_dir, const CatalogName& catalog_name);

// Writes the entries; a failure is logged as a warning and otherwise ignored.
void save(const std::filesystem::path& data_dir, const std::vector<Entry>& entries);

}  // namespace qz::core::settings::model_catalogs
