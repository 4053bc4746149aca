/*
 * Keeps fetch jobs in a map keyed by id, with each access under the same mutex. succeed and fail
 * record an outcome and wake the threads blocked in wait_finished. lookup and status hand out
 * copies, so no caller keeps a reference into the map.
 */
#include "daemon/skills/jobs.hpp"

#include <algorithm>

namespace qz::skills::jobs {

void Jobs::prune(Clock::time_point now) {
  std::lock_guard g(m_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    const Job& j = it->second;
    // Age counts from the start, not the finish: a finished job begun 3599 s ago stays, one begun
    // 3600 s ago goes. A start later than now, possible when the system clock is set back, also
    // keeps the job.
    const bool keep = j.shown.state == protocol::skills::SkillFetchState::running || j.started > now ||
                      now - j.started < kKeepFinished;
    if (keep) {
      ++it;
      continue;
    }
    if (j.clone_dir) {
      std::error_code ignored;
      std::filesystem::remove_all(*j.clone_dir, ignored);
    }
    it = jobs_.erase(it);
  }
}

void Jobs::insert(const std::string& id, const std::string& source, Clock::time_point now) {
  std::lock_guard g(m_);
  Job j;
  j.shown.id = id;
  j.shown.source = source;
  j.started = now;
  jobs_[id] = std::move(j);
}

void Jobs::set_clone_dir(const std::string& id, const std::filesystem::path& dir) {
  std::lock_guard g(m_);
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second.clone_dir = dir;
}

void Jobs::succeed(const std::string& id, const std::filesystem::path& root,
                   std::vector<protocol::skills::SkillCandidate> found) {
  {
    // The inner scope frees the mutex before notify_all, so a woken waiter can take it.
    std::lock_guard g(m_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    it->second.root = root;
    it->second.shown.found = std::move(found);
    it->second.shown.state = protocol::skills::SkillFetchState::succeeded;
  }
  changed_.notify_all();
}

void Jobs::fail(const std::string& id, const std::string& error) {
  {
    std::lock_guard g(m_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    it->second.shown.error = error;
    it->second.shown.state = protocol::skills::SkillFetchState::failed;
  }
  changed_.notify_all();
}

std::optional<Job> Jobs::lookup(const std::string& id) {
  std::lock_guard g(m_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

protocol::skills::SkillsFetchStatusAnswer Jobs::status() {
  std::lock_guard g(m_);
  std::vector<const Job*> all;
  for (const auto& [id, j] : jobs_) all.push_back(&j);
  // The pointers into the map hold because the lock is kept until return.
  std::stable_sort(all.begin(), all.end(), [](const Job* a, const Job* b) { return a->started > b->started; });
  protocol::skills::SkillsFetchStatusAnswer out;
  for (const Job* j : all) out.jobs.push_back(j->shown);
  return out;
}

void Jobs::wait_finished(const std::string& id) {
  std::unique_lock g(m_);
  // Looks the id up on each wake, as the entry may vanish while the wait has released the mutex.
  changed_.wait(g, [&] {
    auto it = jobs_.find(id);
    return it == jobs_.end() || it->second.shown.state != protocol::skills::SkillFetchState::running;
  });
}

}  // namespace qz::skills::jobs
