// The git steps on the store's index, trees, commits, blobs and refs.

#include "adapters/checkpoint/git.hpp"
#include "adapters/checkpoint/loose.hpp"
#include "adapters/checkpoint/store.hpp"
#include "adapters/checkpoint/writers.hpp"

namespace qz::adapters::checkpoint {

// Appends one record in the form `update-index -z --index-info` reads: the info, a tab, the raw
// path, a NUL. Ending on NUL lets a path hold newlines or quotes unescaped.
void push_index_info(std::string& buffer, std::string_view info, std::string_view path) {
  buffer += info;
  buffer += '\t';
  buffer += path;
  buffer += '\0';
}

// Given `index_file`, git works on that index through GIT_INDEX_FILE; otherwise the environment
// from git(true) stands. Empty records succeed without starting git.
Result<void> Store::index_info(const std::string& records,
                               const std::optional<std::filesystem::path>& index_file) const {
  if (records.empty()) return {};
  sys::Command cmd = git(true);
  cmd.args.insert(cmd.args.end(), {"update-index", "-z", "--index-info"});
  if (index_file) cmd.env.emplace_back("GIT_INDEX_FILE", index_file->native());
  QZ_TRY(auto out, run(cmd, records, "update-index --index-info"));
  return {};
}

Result<void> Store::update_index_add(const std::vector<std::string>& paths) const {
  if (paths.empty()) return {};
  sys::Command cmd = git(true);
  // --add lets in paths the index doesn't have yet, --remove drops the entry of a listed path gone
  // from the work tree (without it the run would fail there), and --replace lets a file take over
  // a name that was a folder, or the reverse.
  cmd.args.insert(cmd.args.end(), {"update-index", "-z", "--add", "--remove", "--replace", "--stdin"});
  QZ_TRY(auto out, run(cmd, join_z(paths), "update-index --add"));
  return {};
}

Result<void> Store::remove_entries(const std::vector<std::string>& paths) const {
  std::string records;
  // Mode 0 tells git to delete the path's entry; the id only fills its place in the record. No
  // paths give empty records, so index_info returns at once.
  for (const auto& path : paths) push_index_info(records, "0 " + std::string(kZeroId), path);
  return index_info(records);
}

Result<std::string> Store::write_tree() const {
  sys::Command cmd = git(true);
  cmd.args.emplace_back("write-tree");
  QZ_TRY(auto out, run(cmd, std::nullopt, "write-tree"));
  return trimmed(std::move(out));
}

Result<std::string> Store::commit_tree(const std::string& tree, const std::string& message,
                                       const std::optional<std::string>& parent) const {
  // The in-process writers go first; when they return no id, git makes the commit. Without a
  // parent no -p is passed and the commit is a root.
  if (writers)
    if (auto id = writers->commit(*this, tree, message, parent)) return *id;
  sys::Command cmd = git(false);
  cmd.args.insert(cmd.args.end(), {"commit-tree", tree, "-m", message});
  if (parent) cmd.args.insert(cmd.args.end(), {"-p", *parent});
  QZ_TRY(auto out, run(cmd, std::nullopt, "commit-tree"));
  return trimmed(std::move(out));
}

Result<std::string> Store::hash_blob(const std::string& bytes) const {
  // Opening a store writes the empty blob, so an empty record (the common case) costs no git run.
  if (bytes.empty()) return std::string(kEmptyBlob);
  // Written here as the writers write commits: a record that changed (an ignored folder came or went)
  // costs the prompt no git start.
  if (writers)
    if (auto id = write_loose_object(git_dir, config_file(), "blob", bytes)) return *id;
  sys::Command cmd = git(false);
  // -w stores the object as well as printing its id. With --stdin and no --path, git applies no
  // attribute conversion, so the blob holds exactly `bytes`.
  cmd.args.insert(cmd.args.end(), {"hash-object", "-w", "--stdin"});
  QZ_TRY(auto out, run(cmd, bytes, "hash-object"));
  return trimmed(std::move(out));
}

Result<void> Store::update_refs(const std::vector<std::pair<std::string, std::string>>& refs) const {
  if (writers && writers->update_refs(*this, refs)) return {};
  std::string lines;
  // No old value is given, so each ref is set whatever it held. git applies the whole list as one
  // transaction, and --no-deref changes a symbolic ref itself, not its target.
  for (const auto& [ref, id] : refs) lines += "update " + ref + " " + id + "\n";
  sys::Command cmd = git(false);
  cmd.args.insert(cmd.args.end(), {"update-ref", "--no-deref", "--stdin"});
  QZ_TRY(auto out, run(cmd, lines, "update-ref"));
  return {};
}

}  // namespace qz::adapters::checkpoint
