#pragma once
// The line rules shared by every scanner of events.jsonl (whole-file parse, reader scans, the prefix fold of
// prepared snapshots). Internal to the event log.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/eventlog/scan.hpp"

namespace qz::core::eventlog::detail {

inline constexpr std::string_view kLogTarget = "qz::core::eventlog";

// A bad line is cut off as crash damage, with everything after it, when it is the region's last line, when it
// ends past the length known to be synced (`synced_end`, counted like the region) or when it holds a NUL byte
// (the writer never writes one; a power cut leaves zero-filled holes). Any other bad line is refused.
class LineScan {
 public:
  LineScan(const std::filesystem::path& path, std::uint64_t region_end, std::uint64_t synced_end = kNoneSynced)
      : path_(path), region_end_(region_end), synced_end_(synced_end) {}

  enum class Step { go_on, stop };
  // One line as read (its line feed included when present), starting at `line_start` from the scan's start.
  // Events go to `on_event(line_start, event)`.
  template <class F>
  Result<Step> line(std::string_view raw, std::uint64_t line_start, F&& on_event) {
    std::uint64_t line_end = line_start + raw.size();
    last_had_newline_ = !raw.empty() && raw.back() == '\n';
    auto parsed = parse(raw, line_start, line_end);
    if (!parsed.ok()) return std::move(parsed).error();
    if (parsed->torn) {
      // Whole events before a NUL byte were written whole; only the bytes from the NUL on are damage.
      for (auto& ev : events_) on_event(line_start, std::move(ev));
      good_events_ += events_.size();
      if (parsed->kept > 0) good_len_ = line_start + parsed->kept;
      recovered_tail_ = true;
      return Step::stop;
    }
    if (parsed->blank) {
      if (line_end >= region_end_) good_len_ = line_end;
    } else {
      for (auto& ev : events_) on_event(line_start, std::move(ev));
      good_events_ += events_.size();
      good_len_ = line_end;
    }
    return line_end < region_end_ ? Step::go_on : Step::stop;
  }

  ScanOutcome outcome() const { return {good_len_, recovered_tail_}; }
  bool last_had_newline() const { return last_had_newline_; }

 private:
  struct Parsed {
    bool blank = false;
    bool torn = false;
    std::uint64_t kept = 0;  // when torn: bytes at the line's start that stay (the events before a NUL)
  };
  Result<Parsed> parse(std::string_view raw, std::uint64_t line_start, std::uint64_t line_end);

  const std::filesystem::path& path_;
  std::uint64_t region_end_;
  std::uint64_t synced_end_;
  std::uint64_t good_len_ = 0;
  std::uint64_t good_events_ = 0;
  bool recovered_tail_ = false;
  bool last_had_newline_ = false;
  // The events of the line parse() read (those before a NUL when it was torn); one vector for every line.
  std::vector<Event> events_;
};

}  // namespace qz::core::eventlog::detail
