#include "daemon/skills/jobs.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

namespace qz::skills::jobs {

namespace {

struct Table {
  std::mutex m;
  std::condition_variable changed;
  std::map<std::string, Job> jobs;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

void prune(Clock::time_point now) {
  auto& t = table();
  std::lock_guard g(t.m);
  for (auto it = t.jobs.begin(); it != t.jobs.end();) {
    const Job& j = it->second;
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
    it = t.jobs.erase(it);
  }
}

void insert(const std::string& id, const std::string& source, Clock::time_point now) {
  auto& t = table();
  std::lock_guard g(t.m);
  Job j;
  j.shown.id = id;
  j.shown.source = source;
  j.started = now;
  t.jobs[id] = std::move(j);
}

void set_clone_dir(const std::string& id, const std::filesystem::path& dir) {
  auto& t = table();
  std::lock_guard g(t.m);
  if (auto it = t.jobs.find(id); it != t.jobs.end()) it->second.clone_dir = dir;
}

void succeed(const std::string& id, const std::filesystem::path& root,
             std::vector<protocol::skills::SkillCandidate> found) {
  auto& t = table();
  {
    std::lock_guard g(t.m);
    auto it = t.jobs.find(id);
    if (it == t.jobs.end()) return;
    it->second.root = root;
    it->second.shown.found = std::move(found);
    it->second.shown.state = protocol::skills::SkillFetchState::succeeded;
  }
  t.changed.notify_all();
}

void fail(const std::string& id, const std::string& error) {
  auto& t = table();
  {
    std::lock_guard g(t.m);
    auto it = t.jobs.find(id);
    if (it == t.jobs.end()) return;
    it->second.shown.error = error;
    it->second.shown.state = protocol::skills::SkillFetchState::failed;
  }
  t.changed.notify_all();
}

std::optional<Job> lookup(const std::string& id) {
  auto& t = table();
  std::lock_guard g(t.m);
  auto it = t.jobs.find(id);
  if (it == t.jobs.end()) return std::nullopt;
  return it->second;
}

protocol::skills::SkillsFetchStatusAnswer status() {
  auto& t = table();
  std::lock_guard g(t.m);
  std::vector<const Job*> all;
  for (const auto& [id, j] : t.jobs) all.push_back(&j);
  std::stable_sort(all.begin(), all.end(), [](const Job* a, const Job* b) { return a->started > b->started; });
  protocol::skills::SkillsFetchStatusAnswer out;
  for (const Job* j : all) out.jobs.push_back(j->shown);
  return out;
}

void wait_finished(const std::string& id) {
  auto& t = table();
  std::unique_lock g(t.m);
  t.changed.wait(g, [&] {
    auto it = t.jobs.find(id);
    return it == t.jobs.end() || it->second.shown.state != protocol::skills::SkillFetchState::running;
  });
}

}  // namespace qz::skills::jobs
