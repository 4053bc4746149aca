#include "daemon/checkouts/work.hpp"

namespace qz::checkouts {

SessionWork SessionWork::for_folder(std::string folder) {
  SessionWork w;
  w.folder = std::move(folder);
  return w;
}

void SessionWork::fold(const protocol::events::Event& event) {
  const auto* done = std::get_if<protocol::events::ItemCompleted>(&event.payload);
  if (done == nullptr) return;
  const auto* change = std::get_if<protocol::items::FileChange>(&done->payload);
  if (change == nullptr || !change->applied) return;
  auto& paths = changed[folder];
  if (!change->path.empty()) paths.insert(change->path);
  for (const auto& p : change->paths) paths.insert(p);
  last_change_seq = event.seq;
  last_change_ms = event.at_ms;
}

}  // namespace qz::checkouts
