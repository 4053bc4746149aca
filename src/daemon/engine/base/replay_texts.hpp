#pragma once
// The texts of a chat's newest events as a replay sends them (each as clients receive it live: presented
// where it is), kept from one replay to the next, so that a client coming back behind costs a copy per event
// rather than a read and a write-out. A logged event never changes, so a text once made stays right.
//
// The texts kept are those of every event of the log with a seq in (from, to], oldest first, at most
// kMaxReplayTexts. The events of each whole run of kReplayRun seqs are also kept joined, once a replay asked
// for them, so that a replay's events go out as a few shared texts rather than copied into its line. Not
// thread-safe: the chat keeps it under its event hold.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qz::engine {

inline constexpr std::size_t kMaxReplayTexts = 1024;
inline constexpr std::uint64_t kReplayRun = 64;  // seqs per joined run

struct ReplayText {
  std::uint64_t seq = 0;
  std::size_t kind = 0;  // the event's payload index
  std::shared_ptr<const std::string> json;
};

class ReplayTexts {
 public:
  struct Kept {
    std::span<const ReplayText> texts;  // those after the seq asked, oldest first
    std::uint64_t to = 0;               // every event up to this seq is among them
  };
  // The kept texts of the events after `since_seq`, when every event after it up to the newest kept one
  // is kept; none otherwise. They stay valid until the next keep().
  std::optional<Kept> after(std::uint64_t since_seq) const;
  // Keeps `texts`, the texts of every event with a seq in (`since_seq`, their last], oldest first: they
  // continue the kept ones when those end at `since_seq`, else replace them.
  void keep(std::uint64_t since_seq, const std::vector<ReplayText>& texts);
  // The kept texts of the events after `since_seq` as a replay's events array writes them (each after the
  // first behind a comma), in parts whose bytes in order are that text: the first run's part made afresh,
  // each whole run's part kept from earlier replays. None unless the kept texts hold every event after
  // `since_seq` and the newest is `through`.
  std::optional<std::vector<std::shared_ptr<const std::string>>> joined_after(std::uint64_t since_seq,
                                                                              std::uint64_t through);

 private:
  struct State {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::vector<ReplayText> texts;
    // The texts of run r (seqs [r * kReplayRun, (r + 1) * kReplayRun)), each behind a comma: only of runs
    // whose every event is kept.
    std::map<std::uint64_t, std::shared_ptr<const std::string>> runs;
  };
  // Made by the first replay: every loaded chat has these, few are ever replayed.
  std::unique_ptr<State> state_;
};

}  // namespace qz::engine
