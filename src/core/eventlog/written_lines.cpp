#include "core/eventlog/written_lines.hpp"

#include <algorithm>

namespace qz::core::eventlog {

namespace {

// A log whose lines alternate between forms would make a run a line; past this many, new runs are not kept
// (their lines are only checked again).
constexpr std::size_t kMaxRuns = 64;

}  // namespace

std::vector<WrittenLines::Run> WrittenLines::runs(FileId file) const {
  if (file_ != file) return {};
  return runs_;
}

void WrittenLines::add(FileId file, Run run) {
  if (run.first >= run.second) return;
  if (file_ != file) {
    file_ = file;
    runs_.clear();
  }
  insert(run);
}

void WrittenLines::appended(FileId file, std::uint64_t start, std::uint64_t end) {
  if (file_ == file && !runs_.empty() && runs_.back().second == start) {
    runs_.back().second = end;
    return;
  }
  add(file, {start, end});
}

void WrittenLines::insert(Run run) {
  // The first run ending at or after the new one's start: it and those after that touch it merge with it.
  auto first = std::lower_bound(runs_.begin(), runs_.end(), run.first,
                                [](const Run& r, std::uint64_t at) { return r.second < at; });
  auto last = first;
  while (last != runs_.end() && last->first <= run.second) {
    run.first = std::min(run.first, last->first);
    run.second = std::max(run.second, last->second);
    ++last;
  }
  if (first == last) {
    if (runs_.size() >= kMaxRuns) return;
    runs_.insert(first, run);
    return;
  }
  *first = run;
  runs_.erase(first + 1, last);
}

std::optional<std::uint64_t> run_holding(const std::vector<WrittenLines::Run>& runs, std::uint64_t start,
                                         std::uint64_t end) {
  auto it = std::upper_bound(runs.begin(), runs.end(), start,
                             [](std::uint64_t at, const WrittenLines::Run& r) { return at < r.first; });
  if (it == runs.begin()) return std::nullopt;
  --it;
  if (start < it->first || end > it->second) return std::nullopt;
  return it->second;
}

}  // namespace qz::core::eventlog
