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
  if (run.start >= run.end) return;
  if (file_ != file) {
    file_ = file;
    runs_.clear();
  }
  insert(run);
}

void WrittenLines::appended(FileId file, std::uint64_t start, std::uint64_t end, std::uint64_t first_seq,
                            std::uint64_t last_seq) {
  if (file_ == file && !runs_.empty() && runs_.back().end == start && runs_.back().last_seq < first_seq) {
    runs_.back().end = end;
    runs_.back().last_seq = last_seq;
    return;
  }
  add(file, {start, end, first_seq, last_seq});
}

void WrittenLines::insert(Run run) {
  // The first run ending at or after the new one's start; one that only touches it from before stays apart
  // when the seqs fall between them.
  auto first = std::lower_bound(runs_.begin(), runs_.end(), run.start,
                                [](const Run& r, std::uint64_t at) { return r.end < at; });
  if (first != runs_.end() && first->end == run.start && first->last_seq >= run.first_seq) ++first;
  // Overlapping runs hold the same lines there, so their seqs rise across them; touching ones join when
  // the seqs rise from one to the next.
  auto last = first;
  while (last != runs_.end() && (last->start < run.end || (last->start == run.end && run.last_seq < last->first_seq))) {
    if (last->start < run.start) {
      run.start = last->start;
      run.first_seq = last->first_seq;
    }
    if (last->end > run.end) {
      run.end = last->end;
      run.last_seq = last->last_seq;
    }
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
                             [](std::uint64_t at, const WrittenLines::Run& r) { return at < r.start; });
  if (it == runs.begin()) return std::nullopt;
  --it;
  if (start < it->start || end > it->end) return std::nullopt;
  return it->end;
}

}  // namespace qz::core::eventlog
