#pragma once
// What the Claude Code catalog probe found, per folder, for as long as its owner lives (the daemon's harness
// families, shared by every Claude Code adapter they make), and the background probes running meanwhile.
// Bounded: past kMaxFolders the folder stored longest ago leaves first. Folders compare by their components:
// "a/b/" and "a//b" name one entry. Thread-safe; never waits.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "protocol/session.hpp"
#include "support/rt/group.hpp"

namespace qz::adapters::agents::claude::adapter {

class ProbeCache {
 public:
  static constexpr std::size_t kMaxFolders = 256;

  explicit ProbeCache(std::size_t max_folders = kMaxFolders) : max_(max_folders == 0 ? 1 : max_folders) {}

  std::optional<protocol::session::ModelCatalog> find(const std::filesystem::path& cwd) const;
  void store(const std::filesystem::path& cwd, protocol::session::ModelCatalog catalog);
  std::size_t size() const;

  // Marks a background probe of the folder as running: false when one already runs.
  bool begin_probe(const std::filesystem::path& cwd);
  void end_probe(const std::filesystem::path& cwd);

  // The background probes' tasks: they end with the cache.
  rt::TaskGroup& probes() { return probes_; }

 private:
  const std::size_t max_;
  mutable std::mutex m_;
  std::map<std::filesystem::path, protocol::session::ModelCatalog> catalogs_;
  std::deque<std::filesystem::path> order_;  // stored first, first out
  std::set<std::filesystem::path> probing_;
  rt::TaskGroup probes_;  // last: stopped before the rest goes
};

}  // namespace qz::adapters::agents::claude::adapter
