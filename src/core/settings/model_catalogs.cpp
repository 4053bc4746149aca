/*
 * Loads and saves the table of probed model catalogs as one JSON array. Loading normalises wire
 * names and merges duplicates, so the table it returns holds one entry per wire, agent and
 * workspace. Neither direction returns an error: a failed load yields an empty table and a failed
 * save ends in a warning.
 */
#include "core/settings/model_catalogs.hpp"

#include <unistd.h>

#include <tuple>

#include "core/settings/files.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::core::settings::model_catalogs {

namespace fsys = std::filesystem;

namespace {

constexpr const char* kTarget = "qz::harness_models";

bool utf8_entry(const Entry& e) { return text::is_valid_utf8(e.workspace); }

}  // namespace

std::vector<Entry> load(const fsys::path& data_dir, const CatalogName& catalog_name) {
  auto text = sys::read_file(data_dir / "model-catalogs.json");
  if (!text) return {};
  auto parsed = json::from_text<std::vector<Entry>>(*text);
  if (!parsed) {
    log::warn(kTarget, "ignoring unreadable model-catalogs.json: " + parsed.error().message());
    return {};
  }
  std::vector<Entry> table;
  for (auto& e : *parsed) {
    auto wire = catalog_name(e.wire);
    if (!wire) continue;
    // The name is normalised before the comparison below, otherwise two names of one family would
    // count as different keys.
    e.wire = std::move(*wire);
    auto same = std::find_if(table.begin(), table.end(), [&](const Entry& t) {
      return std::tie(t.wire, t.agent, t.workspace) == std::tie(e.wire, e.agent, e.workspace);
    });
    // The later entry takes the earlier one's position: A1, B, A2 with equal keys for A1 and A2
    // gives A2, B.
    if (same != table.end()) *same = std::move(e);
    else table.push_back(std::move(e));
  }
  return table;
}

void save(const fsys::path& data_dir, const std::vector<Entry>& entries) {
  const fsys::path path = data_dir / "model-catalogs.json";
  auto warn = [&](const std::string& error) { log::warn(kTarget, "could not write " + path.native() + ": " + error); };
  // One invalid workspace stops the whole save before the disk is touched, so the previous file
  // stays.
  for (const auto& e : entries)
    if (!utf8_entry(e)) return warn("a workspace path is not valid UTF-8");
  if (auto r = sys::create_private_dirs(data_dir); !r.ok()) return warn(os_text(r.error().os_error()));
  // The name depends on the process id alone, so two saves in one process must not overlap.
  const fsys::path tmp = data_dir / ("model-catalogs.json.tmp-" + std::to_string(::getpid()));
  if (auto failed = replace_private(path, tmp, json::to_text(entries))) warn(os_text(failed->os_error));
}

}  // namespace qz::core::settings::model_catalogs
