#pragma once
// Which lines of one open events file are known to be in the writer's own form: each one event, exactly the
// bytes writing its tree gives, opening with its `{"seq":`. Those this process appended are known by making;
// older ones once a page read checked them. A page passes known lines on as they are, unchecked.
//
// Known lines are runs of whole lines of one file (its device and inode) whose seqs rise from line to line:
// a page may take a stretch of a run without reading a seq past its first. The file only grows while the
// log is open (repairs happen before, when opening), so a line once known stays so. Not thread-safe: the
// log keeps it under its events file's mutex.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qz::core::eventlog {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

class WrittenLines {
 public:
  // [start, end) of whole lines, the first holding `first_seq` and the last `last_seq`, every seq between
  // above the line's before.
  struct Run {
    std::uint64_t start = 0, end = 0;
    std::uint64_t first_seq = 0, last_seq = 0;
    bool operator==(const Run&) const = default;
  };

  // The runs known of `file`, sorted and not overlapping; none for another file.
  std::vector<Run> runs(FileId file) const;
  // Adds a run of `file` that a reader checked. Runs of another file than the one known so far replace them.
  // A run touching another joins it only where the seqs go on rising across the two.
  void add(FileId file, Run run);
  // The lines at [start, end) of `file`, holding seqs first_seq to last_seq, were appended by this process.
  void appended(FileId file, std::uint64_t start, std::uint64_t end, std::uint64_t first_seq, std::uint64_t last_seq);

 private:
  void insert(Run run);

  std::optional<FileId> file_;
  std::vector<Run> runs_;
};

// Of sorted runs that do not overlap: the end of the one holding [start, end) whole; none when no run does.
std::optional<std::uint64_t> run_holding(const std::vector<WrittenLines::Run>& runs, std::uint64_t start,
                                         std::uint64_t end);

}  // namespace qz::core::eventlog
