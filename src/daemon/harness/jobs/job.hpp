#pragma once
// harness/jobs/: the logged shell jobs that installs and sign-ins run as.
//
// One shell job: a long command run in the background for a client (installing, removing, signing a
// harness in or out), whose state and log tail clients poll. Jobs live in memory only.
//
// The record is generic over an extra part chosen by its owner: a described record whose JSON keys are
// written right after "harness" (NoExtra has none). Jobs leave their registry as whole copies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/codec.hpp"
#include "support/json/record.hpp"

namespace qz::shell_job {

enum class JobState { running, succeeded, failed };
QZ_JSON_ENUM(JobState, running, succeeded, failed)

struct NoExtra {
  bool operator==(const NoExtra&) const = default;
};
QZ_JSON_RECORD(NoExtra, ())

// The log tail keeps at most this many bytes, cut at a character boundary.
inline constexpr std::size_t kLogTailLimit = 8192;

template <class E>
struct ShellJob {
  std::string harness;  // the registry's key
  E extra{};
  JobState state = JobState::running;
  std::string command;   // as the owner gave it; empty when the owner runs no command of its own
  std::string log_tail;  // UTF-8, at most kLogTailLimit bytes, starting at a character boundary
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> finished_at_ms;  // none while running
  std::uint64_t gen = 0;                        // unique within the process; never shown to clients
};

// The next job generation, process-wide and shared by every registry: the first is 1. Any thread.
std::uint64_t next_gen();

// Milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point t);

// Appends `text` to `tail` and drops the front beyond kLogTailLimit bytes, moving the cut forward past
// continuation bytes so the tail starts on a character.
void append_to_tail(std::string& tail, std::string_view text);

// The JSON form: "harness", the extra part's keys, "state", "command", "log_tail", "started_at_ms",
// "finished_at_ms" (null while running). The generation is not written. Written only: jobs never come back
// from clients.
template <class E>
std::string qz_json_expect(const ShellJob<E>*) {
  return "a shell job";
}

template <class W, class E>
void qz_json_write(W& w, const ShellJob<E>& job) {
  w.begin_object(6 + json::detail::RecordInfo<E>::N);
  w.key("harness");
  w.string(job.harness);
  json::write_record_fields(w, job.extra);
  w.key("state");
  json::write_value(w, job.state);
  w.key("command");
  w.string(job.command);
  w.key("log_tail");
  w.string(job.log_tail);
  w.key("started_at_ms");
  w.u64(job.started_at_ms);
  w.key("finished_at_ms");
  json::write_value(w, job.finished_at_ms);
  w.end_object();
}

}  // namespace qz::shell_job
