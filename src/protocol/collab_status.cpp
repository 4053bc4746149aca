/*
 * Moves its arguments into a status otherwise left at its member initialisers: idle, participant
 * "chat", all `ops` false.
 */
#include "protocol/collab_status.hpp"

namespace qz::protocol::collab {

CollabStatus minimal_status(std::string handle, std::string session_id, std::string machine) {
  CollabStatus s;
  s.handle = std::move(handle);
  s.session_id = std::move(session_id);
  s.machine = std::move(machine);
  return s;
}

}  // namespace qz::protocol::collab
