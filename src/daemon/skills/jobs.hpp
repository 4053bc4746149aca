#pragma once
// The fetch jobs of one skills area: a table behind one mutex, nothing persisted. Jobs move from running to
// succeeded or failed once; finished jobs an hour old go at the next fetch, with their clone folders. Any
// thread may call.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/skills.hpp"

namespace qz::skills::jobs {

using Clock = std::chrono::system_clock;
inline constexpr std::chrono::seconds kKeepFinished{3600};

struct Job {
  protocol::skills::SkillFetchJob shown;  // what clients see
  std::optional<std::filesystem::path> root;
  std::optional<std::filesystem::path> clone_dir;
  Clock::time_point started;
};

class Jobs {
 public:
  void prune(Clock::time_point now);
  void insert(const std::string& id, const std::string& source, Clock::time_point now);
  void set_clone_dir(const std::string& id, const std::filesystem::path& dir);
  void succeed(const std::string& id, const std::filesystem::path& root,
               std::vector<protocol::skills::SkillCandidate> found);
  void fail(const std::string& id, const std::string& error);
  std::optional<Job> lookup(const std::string& id);
  // Every job, newest first.
  protocol::skills::SkillsFetchStatusAnswer status();
  // Blocks until the job is no longer running or gone (for callers on plain threads that need the outcome).
  void wait_finished(const std::string& id);

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::map<std::string, Job> jobs_;
};

}  // namespace qz::skills::jobs
