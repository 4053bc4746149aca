#pragma once
// p2p.json in the data dir: whether the P2P endpoint is on and which relays it uses.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/json/record.hpp"

namespace qz::core::settings::p2p {

struct Setting {
  bool enabled = false;
  std::optional<std::string> relay_url;
  std::vector<std::string> relay_urls;  // in order of preference

  // relay_urls when not empty, else relay_url alone, else none.
  std::vector<std::string> relays() const;
  // A single relay is stored under relay_url alone; several also under relay_urls.
  void set_relays(std::vector<std::string> relays);
  bool operator==(const Setting&) const = default;
};
QZ_JSON_RECORD(Setting, (enabled, relay_url, relay_urls),
               .defaulted("enabled", "relay_urls").omit_if_none("relay_url").omit_if_empty("relay_urls"))

// A missing file is the default setting; another read failure or a parse failure is an error.
Result<Setting> load_setting(const std::filesystem::path& data_dir);
Result<void> save_setting(const std::filesystem::path& data_dir, const Setting& setting);

}  // namespace qz::core::settings::p2p
