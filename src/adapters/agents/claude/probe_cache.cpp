#include "adapters/agents/claude/probe_cache.hpp"

#include <utility>

namespace qz::adapters::agents::claude::adapter {

namespace fs = std::filesystem;

namespace {

fs::path folder_key(const fs::path& p) {
  fs::path n = p.lexically_normal();
  return n.has_filename() || !n.has_parent_path() ? n : n.parent_path();
}

}  // namespace

std::optional<protocol::session::ModelCatalog> ProbeCache::find(const fs::path& cwd) const {
  std::lock_guard l(m_);
  auto i = catalogs_.find(folder_key(cwd));
  if (i == catalogs_.end()) return std::nullopt;
  return i->second;
}

void ProbeCache::store(const fs::path& cwd, protocol::session::ModelCatalog catalog) {
  fs::path key = folder_key(cwd);
  std::lock_guard l(m_);
  const bool added = catalogs_.insert_or_assign(key, std::move(catalog)).second;
  if (!added) return;
  order_.push_back(std::move(key));
  while (order_.size() > max_) {
    catalogs_.erase(order_.front());
    order_.pop_front();
  }
}

std::size_t ProbeCache::size() const {
  std::lock_guard l(m_);
  return catalogs_.size();
}

bool ProbeCache::begin_probe(const fs::path& cwd) {
  std::lock_guard l(m_);
  return probing_.insert(folder_key(cwd)).second;
}

void ProbeCache::end_probe(const fs::path& cwd) {
  std::lock_guard l(m_);
  probing_.erase(folder_key(cwd));
}

}  // namespace qz::adapters::agents::claude::adapter
