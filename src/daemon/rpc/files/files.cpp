#include "daemon/rpc/files/files.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/file_references/search.hpp"

namespace qz::rpc::files {

namespace {

namespace fr = file_references;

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

}  // namespace

rt::awaitable<Outcome> search(EnginePtr e, protocol::params::FsSearchParams p) {
  if (p.session_id && p.workspace_path)
    co_return Outcome::fail(kInvalidParams, "fs.search accepts session_id or workspace_path, not both");
  if (!p.session_id && !p.workspace_path)
    co_return Outcome::fail(kInvalidParams, "fs.search requires session_id or workspace_path");
  auto searching = e->chats().search_files(std::move(p.query), std::move(p.session_id), std::move(p.workspace_path));
  auto found = co_await std::move(searching);
  if (!found.ok()) co_return engine_failure(found.error());
  co_return search_answer(*found);
}

}  // namespace qz::rpc::files
