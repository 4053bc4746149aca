/*
 * Serves folder listing, folder creation and file search as JSON replies. Listing and creation
 * share one answer shape and run wholly as blocking jobs, while search checks its parameters and
 * then awaits the engine's chat layer. File system refusals get a code of their own, apart from
 * bad parameters.
 */
#include "daemon/rpc/files/files.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/file_references/search.hpp"
#include "daemon/fs_browse/browse.hpp"

namespace qz::rpc::files {

namespace {

namespace fr = file_references;

// Each file is an object with a single key, not a bare string; no match gives an empty array.
json::Value search_answer(const fr::FileSearchResult& found) {
  json::Value listed = json::Value::array();
  for (const auto& f : found.files) {
    json::Value file = json::Value::object();
    file["path"] = f.path;
    listed.push_back(std::move(file));
  }
  json::Value out = json::Value::object();
  out["workspace_path"] = found.workspace_path;
  out["files"] = std::move(listed);
  out["truncated"] = found.truncated;
  return out;
}

// What the file system refuses.
constexpr std::int64_t kFsRefused = -32011;

// {path, parent, dirs: [{name, path}]}, parent null for "/".
Outcome answer(Result<fs_browse::FolderListing> listed) {
  if (!listed.ok()) {
    const Error& e = listed.error();
    // Only an invalid_params error blames the caller's input with -32602; every other kind becomes
    // -32011.
    return Outcome::fail(e.kind() == ErrorKind::invalid_params ? kInvalidParams : kFsRefused, e.message());
  }
  json::Value dirs = json::Value::array();
  // The listing is held by value, so its strings can be moved out; nothing may read a row after
  // this loop.
  for (auto& d : listed->dirs) {
    json::Value row = json::Value::object();
    row["name"] = std::move(d.name);
    row["path"] = std::move(d.path);
    dirs.push_back(std::move(row));
  }
  json::Value out = json::Value::object();
  out["path"] = std::move(listed->path);
  out["parent"] = listed->parent ? json::Value(std::move(*listed->parent)) : json::Value();
  out["dirs"] = std::move(dirs);
  return out;
}

}  // namespace

rt::awaitable<Outcome> list(EnginePtr, protocol::params::FsListParams p) {
  // The JSON is built inside the job too, so the request thread only passes the finished outcome
  // on.
  auto listing = blocking([path = std::move(p.path)] { return answer(fs_browse::list_dirs(path)); });
  Outcome out = co_await std::move(listing);
  co_return out;
}

rt::awaitable<Outcome> mkdir(EnginePtr, protocol::params::FsMkdirParams p) {
  // The closure owns the parameters, since the job runs after this statement has finished.
  auto making = blocking([p = std::move(p)] { return answer(fs_browse::make_dir(p.parent, p.name)); });
  Outcome out = co_await std::move(making);
  co_return out;
}

rt::awaitable<Outcome> search(EnginePtr e, protocol::params::FsSearchParams p) {
  // Exactly one of the two must be given. Both checks have to come before the call below, which
  // moves the parameters away.
  if (p.session_id && p.workspace_path)
    co_return Outcome::fail(kInvalidParams, "fs.search accepts session_id or workspace_path, not both");
  if (!p.session_id && !p.workspace_path)
    co_return Outcome::fail(kInvalidParams, "fs.search requires session_id or workspace_path");
  auto searching = e->chats().search_files(std::move(p.query), std::move(p.session_id), std::move(p.workspace_path));
  auto found = co_await std::move(searching);
  // A failed search keeps the code that the shared engine table gives its error.
  if (!found.ok()) co_return engine_failure(found.error());
  co_return search_answer(*found);
}

}  // namespace qz::rpc::files
