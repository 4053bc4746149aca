/*
 * Keeps two JSON records, the skill manifest and the MCP manifest, in the store's folder. The
 * public functions only choose the record type and file name; the templates read and write do the
 * work for both, so the two files share the same rules for missing files, errors and replacement.
 */
#include "core/settings/skill_store_files.hpp"

#include <cerrno>

#include "core/settings/files.hpp"
#include "support/json/json.hpp"
#include "sys/fs.hpp"

namespace qz::core::settings::skill_store {

namespace fsys = std::filesystem;

namespace {

Error failure(const fsys::path& path, int err) { return Error(path.native() + ": " + os_text(err)); }

template <class T>
Result<T> read(const fsys::path& path) {
  auto text = sys::read_file(path);
  if (!text) {
    // Only a missing file gives a default record. Other failures are returned, so that a caller
    // does not take an unreadable file for an empty store and save over it.
    if (text.error().os_error() == ENOENT) return T{};
    return failure(path, text.error().os_error());
  }
  auto parsed = json::from_text<T>(*text);
  if (!parsed)
    return Error(path.native() + " is not valid JSON (" + parsed.error().message() +
                 "); fix or remove it on the machine");
  return parsed;
}

template <class T>
Result<void> write(const fsys::path& dir, std::string_view file, const T& record) {
  const std::string bytes = json::to_text(record, json::Layout::pretty);
  if (auto r = sys::create_private_dirs(dir); !r.ok()) return failure(dir, r.error().os_error());
  const fsys::path target = dir / file;
  // The temporary name is fixed, "mcp.json.tmp" for "mcp.json", so two writes of the same file
  // must not run at once.
  const fsys::path tmp = dir / (std::string(file) + ".tmp");
  if (auto failed = replace_private(target, tmp, bytes))
    return failure(failed->step == ReplaceFailure::write ? tmp : target, failed->os_error);
  return {};
}

}  // namespace

Result<Manifest> load(const fsys::path& store_dir) { return read<Manifest>(store_dir / "manifest.json"); }

Result<void> save(const fsys::path& store_dir, const Manifest& manifest) {
  return write(store_dir, "manifest.json", manifest);
}

Result<McpManifest> mcp_load(const fsys::path& store_dir) { return read<McpManifest>(store_dir / "mcp.json"); }

Result<void> mcp_save(const fsys::path& store_dir, const McpManifest& manifest) {
  return write(store_dir, "mcp.json", manifest);
}

}  // namespace qz::core::settings::skill_store
