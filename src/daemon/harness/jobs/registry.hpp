#pragma once
// The latest shell job of each key (a harness id), for one owner. A key's job stays until the next start
// for that key replaces it; a running job is never replaced. Nothing goes to disk.
//
// Every job carries its generation, and the runner, its pumps and its outcome name the generation they were
// started with: output or an outcome of an older run never touches a newer job of the same key.
//
// One std::mutex, held only for the map operations below, never across a wait: every call may be made from
// any thread, an event-loop worker included.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "daemon/harness/jobs/job.hpp"

namespace qz::shell_job {

template <class E>
class ShellJobRegistry {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using Jobs = std::unordered_map<std::string, ShellJob<E>>;

  // `wall_clock` stamps started_at_ms and finished_at_ms.
  explicit ShellJobRegistry(WallClock wall_clock = [] { return std::chrono::system_clock::now(); })
      : clock_(std::move(wall_clock)) {}
  ShellJobRegistry(const ShellJobRegistry&) = delete;
  ShellJobRegistry& operator=(const ShellJobRegistry&) = delete;

  struct Started {
    bool already_running = false;  // `job` is the key's running job, left as it was
    ShellJob<E> job;
  };

  // The key's running job with already_running; otherwise a new running job with a fresh generation, which
  // replaces the key's finished one. The caller starts a runner only for a new job, with its gen.
  Started start(const std::string& key, E extra, std::string command) {
    return put_unless_running(key, std::move(extra), std::move(command), JobState::running, {});
  }

  // For a request that ran no command: a job already "failed" with `log_tail`, started and finished now,
  // so that clients polling the key see the outcome. A running job of the key is left alone and answered
  // instead, as start does.
  Started record_failed(const std::string& key, E extra, std::string command, std::string_view log_tail) {
    return put_unless_running(key, std::move(extra), std::move(command), JobState::failed, log_tail);
  }

  // Ends the key's job when it is still running under `gen`: appends `closing` (when not empty), sets the
  // state and finished_at_ms. Anything else (no job, another generation, already finished) is left alone.
  void finish(const std::string& key, std::uint64_t gen, JobState state, std::string_view closing) {
    std::lock_guard lock(m_);
    auto it = jobs_.find(key);
    if (it == jobs_.end() || it->second.gen != gen || it->second.state != JobState::running) return;
    auto& job = it->second;
    if (!closing.empty()) append_to_tail(job.log_tail, closing);
    job.state = state;
    job.finished_at_ms = epoch_ms(clock_());
  }

  // Appends to the log of the key's job of generation `gen`, finished or not; nothing for another one.
  void append_log(const std::string& key, std::uint64_t gen, std::string_view text) {
    std::lock_guard lock(m_);
    auto it = jobs_.find(key);
    if (it == jobs_.end() || it->second.gen != gen) return;
    append_to_tail(it->second.log_tail, text);
  }

  // Names the command the key's job of generation `gen` runs now (a job that finds its command as it goes).
  void set_command(const std::string& key, std::uint64_t gen, std::string command) {
    std::lock_guard lock(m_);
    auto it = jobs_.find(key);
    if (it == jobs_.end() || it->second.gen != gen) return;
    it->second.command = std::move(command);
  }

  // A copy of the key's job while it runs.
  std::optional<ShellJob<E>> running(const std::string& key) const {
    std::lock_guard lock(m_);
    auto it = jobs_.find(key);
    if (it == jobs_.end() || it->second.state != JobState::running) return std::nullopt;
    return it->second;
  }

  // Calls `read` with the jobs under the lock and answers what it answers: several keys read at one moment.
  // `read` must not block or call back into this registry.
  template <class F>
  auto read(F&& read) const {
    std::lock_guard lock(m_);
    return std::forward<F>(read)(static_cast<const Jobs&>(jobs_));
  }

 private:
  // The key's running job with already_running; otherwise a new job in `state` (a finished one starts and
  // ends now), which replaces the key's finished one.
  Started put_unless_running(const std::string& key, E extra, std::string command, JobState state,
                             std::string_view log_tail) {
    std::lock_guard lock(m_);
    if (auto it = jobs_.find(key); it != jobs_.end() && it->second.state == JobState::running)
      return {true, it->second};
    ShellJob<E> job;
    job.harness = key;
    job.extra = std::move(extra);
    job.state = state;
    job.command = std::move(command);
    job.started_at_ms = epoch_ms(clock_());
    if (state != JobState::running) {
      append_to_tail(job.log_tail, log_tail);
      job.finished_at_ms = job.started_at_ms;
    }
    job.gen = next_gen();
    jobs_.insert_or_assign(key, job);
    return {false, std::move(job)};
  }

  mutable std::mutex m_;
  Jobs jobs_;
  WallClock clock_;
};

}  // namespace qz::shell_job
