#include "daemon/checkouts/work.hpp"

#include <algorithm>

namespace qz::checkouts {

SessionWork SessionWork::for_folder(std::string folder) {
  SessionWork w;
  w.folder = std::move(folder);
  return w;
}

void SessionWork::fold(const protocol::events::Event& event) {
  seq = std::max(seq, event.seq);
  const auto* done = std::get_if<protocol::events::ItemCompleted>(&event.payload);
  if (done == nullptr) return;
  const auto* change = std::get_if<protocol::items::FileChange>(&done->payload);
  if (change == nullptr || !change->applied) return;
  auto& paths = changed[folder];
  auto note = [&](const std::string& p) {
    paths.insert(p);
    files.insert_or_assign(p, event.at_ms);
  };
  if (!change->path.empty()) note(change->path);
  for (const auto& p : change->paths) note(p);
  last_change_seq = event.seq;
  last_change_ms = event.at_ms;
}

}  // namespace qz::checkouts
