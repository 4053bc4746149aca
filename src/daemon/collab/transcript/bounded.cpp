#include "daemon/collab/transcript/bounded.hpp"

namespace qz::collab::transcript {

rt::Semaphore& read_gate(ReadKind kind) {
  // Never destroyed: a wait may still be queued while the process exits.
  static auto* transcript = new rt::Semaphore(2);
  static auto* history = new rt::Semaphore(2);
  static auto* external = new rt::Semaphore(1);
  switch (kind) {
    case ReadKind::transcript: return *transcript;
    case ReadKind::history: return *history;
    case ReadKind::external_history: break;
  }
  return *external;
}

}  // namespace qz::collab::transcript
