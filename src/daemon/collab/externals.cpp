#include "daemon/collab/externals.hpp"

#include "daemon/collab/collab.hpp"
#include "daemon/collab/db_blocking.hpp"
#include "daemon/engine/engine.hpp"

namespace qz::collab {

rt::awaitable<Result<std::string>> register_external(std::shared_ptr<Collab> collab,
                                                     std::shared_ptr<engine::Engine> engine, std::string id,
                                                     std::string title) {
  auto db = collab->db();
  if (!db) db = engine->db();
  auto writing = db_blocking(db, [id, title](core::db::Db& d) { return d.upsert_external(id, title); });
  auto written = co_await std::move(writing);
  if (!written.ok()) co_return written.error();
  co_return collab->attach_external(id, title);
}

}  // namespace qz::collab
