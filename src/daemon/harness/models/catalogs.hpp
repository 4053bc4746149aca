#pragma once
// harness/models/: the model catalogs harnesses offer.
//
// The model catalogs clients pick models and efforts from: per harness family, agent and folder, learnt by
// starting the harness briefly (a probe, seconds long, may fail) and kept in memory and in
// model-catalogs.json in the data dir, so a request is answered at once from what is kept while a probe
// refreshes it in the background. At most one probe runs per target; every caller meanwhile shares it. A
// change of a harness's installation or credentials forgets its catalogs.
//
//   auto c = co_await catalogs.catalog("claude", "~/src/app", false);   // the daemon's: areas/areas.hpp
//
// Two std::mutexes (the kept table, the running probes), never held together nor across a wait; the kept
// table's is held across the synchronous write of the file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/settings/model_catalogs.hpp"
#include "protocol/ids.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"
#include "support/rt/watch.hpp"

namespace qz::rt {
class TaskGroup;
}

namespace qz::harness_models {

using protocol::session::ModelCatalog;
using Entry = core::settings::model_catalogs::Entry;
using EnvList = std::vector<std::pair<std::string, std::string>>;

// A probe target: the family, its agent (ACP only) and the folder; equal folders compare component by
// component (a trailing or doubled separator makes no difference).
struct CatalogKey {
  std::string wire;
  std::optional<std::string> agent;
  std::filesystem::path workspace;
  bool operator<(const CatalogKey& o) const;
  bool operator==(const CatalogKey& o) const { return !(*this < o) && !(o < *this); }
};

struct ProbeTarget {
  EnvList env;  // the harness's held credentials
  std::optional<std::string> agent;
  std::string wire;
  std::filesystem::path workspace;
  protocol::ids::Harness harness = protocol::ids::Harness::codex;
  CatalogKey key() const { return {wire, agent, workspace}; }
};

// A failed catalog request: -32602 when the target cannot be resolved, -32000 when its probe gave nothing.
struct CatalogError {
  std::int64_t code = 0;
  std::string message;
};
using CatalogAnswer = std::variant<ModelCatalog, CatalogError>;

// The canonical HOME, HOME itself when it cannot be made canonical, none when unset.
std::optional<std::filesystem::path> home();

// Resolves an agent id and an optional folder ("~" expanded; it must be a directory; none: the home folder,
// else the temporary directory) into a probe target with the credentials held in `data_dir`. Errors:
// "unknown agent `{}`", "unsupported harness `{}` (...)", "workspace_path `{}` is not a directory".
std::variant<ProbeTarget, std::string> target(std::string_view id, const std::optional<std::string>& workspace,
                                              const std::filesystem::path& data_dir);

class Catalogs {
 public:
  // Asks the harness of a target for its catalog; dropping the awaitable stops what it started.
  using Probe = std::function<rt::awaitable<Result<ModelCatalog>>(protocol::ids::Harness, EnvList,
                                                                  std::filesystem::path, std::optional<std::string>)>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  struct Limits {
    std::chrono::milliseconds probe{std::chrono::seconds(60)};
    std::chrono::milliseconds wait{std::chrono::seconds(6)};
    std::size_t kept = 200;
  };

  // `probes` owns the probe tasks; `data_dir` answers the folder of the store and of the held credentials
  // at each use.
  Catalogs(
      rt::TaskGroup& probes, Probe probe, std::function<std::filesystem::path()> data_dir, Limits limits,
      WallClock clock = [] { return std::chrono::system_clock::now(); });
  // The daemon's probe: the harness's adapter family asks it.
  static Probe family_probe();

  // harness.models: the kept catalog at once (unless `fresh`), else the probe's answer within the wait.
  rt::awaitable<CatalogAnswer> catalog(std::string id, std::optional<std::string> workspace, bool fresh);
  // Starts (or joins) the target's probe and returns at once; a target that does not resolve is logged.
  void refresh(const rt::Executor& ex, std::string_view id, const std::optional<std::string>& workspace);
  // The same for a chat just created: its harness or agent, in its folder.
  void refresh_for(const rt::Executor& ex, const protocol::session::SessionMeta& chat);
  // Drops every kept catalog of the id's family and agent, whatever the folder (all of them for an id that
  // does not resolve), and keeps a probe running meanwhile from storing its answer.
  void forget(std::string_view id);

  // What is kept now, in key order.
  std::vector<Entry> kept();

 private:
  using Outcome = std::optional<std::variant<ModelCatalog, std::string>>;
  using Cell = rt::WatchReceiver<Outcome>;

  Cell start(const rt::Executor& ex, const ProbeTarget& t);
  // Under kept_m_.
  void load_once();
  void save();
  void store(const CatalogKey& key, const ModelCatalog& catalog, std::uint64_t generation);

  rt::TaskGroup& probes_;
  Probe probe_;
  std::function<std::filesystem::path()> data_dir_;
  Limits limits_;
  WallClock clock_;
  std::atomic<std::uint64_t> generation_{0};

  std::mutex kept_m_;
  bool loaded_ = false;
  std::map<CatalogKey, Entry> kept_;

  std::mutex inflight_m_;
  std::map<CatalogKey, Cell> inflight_;
};

}  // namespace qz::harness_models
