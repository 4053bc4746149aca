#pragma once
// A store's objects and refs written by the daemon itself, in git's own loose formats, so that what every
// snapshot ends with (a commit and two refs) costs no round trip to a git process:
// - an object is the zlib stream of "{type} {size}\0{body}" in objects/xx/yyyy..., named by its SHA-1,
//   made unnamed in that folder (or, where the file system can't, in a temporary file of it) and linked
//   into place whole, owner-read-only (the store's core.sharedRepository); an object already there is only
//   freshened;
// - a ref is the file refs/... holding "{id}\n": a new one is made unnamed and linked in whole; one that
//   exists (or where that can't be done) is written as "{ref}.lock" (made exclusively, so a git at work on
//   that ref keeps it) and renamed over the ref.
// Anything these don't cover (another object format or ref storage, reflogs, a ref's path taken by a folder,
// a lock present, an id with no loose object) they leave to git, changing nothing. Nothing is synced: git
// syncs no loose object or ref in its default configuration either.
// Blocking: the blocking pool, under the store's lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/checkpoint/config_file.hpp"

namespace qz::adapters::checkpoint {

// Whether the text is a SHA-1 object id as git prints it (40 lower-case hex digits).
bool is_object_id(std::string_view text);

// The id of the object; none when git should write it. `config`: the store's configuration file.
std::optional<std::string> write_loose_object(const std::filesystem::path& git_dir, const ConfigFile& config,
                                              std::string_view type, std::string_view body);

// Sets every ref (a name under "refs/") to its id; false when git should. The first is set last (refs that
// exist are all locked before any is set): a failure midway leaves it as it was, so a snapshot's label
// never names a commit whose record is missing.
bool write_loose_refs(const std::filesystem::path& git_dir, const ConfigFile& config,
                      const std::vector<std::pair<std::string, std::string>>& refs);

}  // namespace qz::adapters::checkpoint
