/*
 * Turns the stored token list into Link values, all or nothing. issued_of checks the parsed JSON
 * entry by entry, and read_issued_links maps read, parse and shape failures to an empty list, so
 * its caller has no error to handle.
 */
#include "daemon/engine/issued_links.hpp"

#include "support/json/json.hpp"
#include "support/log.hpp"
#include "sys/fs.hpp"

namespace qz::engine {

namespace {

constexpr std::string_view kTokensFile = "collab_tokens.json";

Result<std::vector<Link>> issued_of(const json::Value& v) {
  if (!v.is_array()) return Error(ErrorKind::parse, "expected an array");
  std::vector<Link> out;
  for (const auto& entry : v) {
    auto text = [&entry](const char* key) -> const json::Value* {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? &*it : nullptr;
    };
    // The object test comes first because text looks members up with find. One bad entry rejects
    // the whole array, the good entries before it included.
    if (!entry.is_object() || !text("machine") || !text("machine_name") || !text("token"))
      return Error(ErrorKind::parse, "expected objects with string members machine, machine_name and token");
    // machine_name is required above but not kept.
    out.push_back(Link{text("machine")->get<std::string>(), text("token")->get<std::string>()});
  }
  return out;
}

}  // namespace

std::vector<Link> read_issued_links(const std::filesystem::path& data_dir) {
  auto bytes = sys::read_file(data_dir / kTokensFile);
  // No warning here, whatever kept the file from being read.
  if (!bytes.ok()) return {};
  auto parsed = json::parse(*bytes);
  Result<std::vector<Link>> links = parsed.ok() ? issued_of(*parsed) : Result<std::vector<Link>>(parsed.error());
  if (links.ok()) return std::move(*links);
  log::warn("qz::collab", "store is unreadable; starting empty",
            {log::kv("error", links.error().to_string()), log::kv("file", kTokensFile)});
  return {};
}

}  // namespace qz::engine
