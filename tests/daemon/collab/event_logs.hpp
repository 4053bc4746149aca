#pragma once
// Real event logs for the collaboration reading tests: written by the event log itself (appends) or by its
// serializer with chosen times, and damaged in their middle on purpose.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.hpp"
#include "core/eventlog/log.hpp"

namespace qz::collab::testing {

namespace pe = protocol::events;
namespace pi = protocol::items;

inline pi::ContentBlock text(std::string t) { return pi::TextBlock{std::move(t)}; }
inline pe::EventPayload user(std::vector<pi::ContentBlock> content) {
  return pe::ItemCompleted{"i", pi::ItemPayload(pi::UserMessage{std::move(content)})};
}
inline pe::EventPayload agent(std::vector<pi::ContentBlock> content) {
  return pe::ItemCompleted{"i", pi::ItemPayload(pi::AgentMessage{std::move(content)})};
}

class EventLogs {
 public:
  // A new log holding the payloads, appended one by one.
  std::shared_ptr<core::eventlog::EventLog> appended(const std::vector<pe::EventPayload>& payloads) {
    auto log = core::eventlog::EventLog::open_inner(next_folder()).value();
    for (const auto& p : payloads) EXPECT_TRUE(log->append(p).ok());
    return log;
  }
  // A new log whose events carry the given times, written by the event's serializer, then opened.
  std::shared_ptr<core::eventlog::EventLog> timed(const std::vector<std::pair<std::uint64_t, pe::EventPayload>>& at) {
    auto folder = next_folder();
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / "events.jsonl");
    std::uint64_t seq = 0;
    for (const auto& [ms, p] : at) out << pe::Event{++seq, ms, p}.to_json() << "\n";
    out.close();
    return core::eventlog::EventLog::open_inner(folder).value();
  }
  // Puts a line that does not parse right after the file's first line.
  static void break_after_first_line(const core::eventlog::EventLog& log) {
    std::string data;
    {
      std::ifstream in(log.events_path());
      data.assign(std::istreambuf_iterator<char>(in), {});
    }
    data.insert(data.find('\n') + 1, "{broken\n");
    std::ofstream(log.events_path(), std::ios::trunc) << data;
  }

 private:
  std::filesystem::path next_folder() { return dir_.path() / std::to_string(++count_); }
  qz::testing::TempDir dir_;
  int count_ = 0;
};

}  // namespace qz::collab::testing
