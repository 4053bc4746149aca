/*
 * Reads the source's log once into memory and uses that one list for the completeness check, the
 * fork's file and the folded state. Nothing touches the disk until the seq check has passed, and
 * the fold starts only after the file has closed without error. Approval requests left out of the
 * file still go through the folds.
 */
#include "daemon/engine/chats/launch/fork_copy.hpp"

#include <fcntl.h>

#include <set>
#include <fmt/format.h>

#include "daemon/engine/base/agent_message.hpp"
#include "sys/fs.hpp"

namespace qz::engine::fork {

namespace ev = protocol::events;

Result<CopiedTranscript> copy_transcript(const core::eventlog::EventLog& source, const std::string& workspace,
                                         std::uint64_t last_seq, const std::filesystem::path& new_dir) {
  const std::vector<ev::Event> events = source.read_since(0);
  const std::uint64_t logged = events.empty() ? 0 : events.back().seq;
  // A log reopened above seqs that never reached its file ends below the chat's last seq until it appends.
  const bool continued = logged < last_seq && source.continued_after() == last_seq;
  // With last_seq 12 and a log ending at 9, the copy goes ahead only if continued_after() is 12
  // too. An empty log counts as ending at 0.
  if (logged != last_seq && !continued)
    return Error(fmt::format("read the log through seq {}, but the session is at seq {}", logged, last_seq));

  // An approval still open in the source can never be answered in the fork: its harness asked, not the fork's.
  std::set<std::string, std::less<>> resolved;
  for (const auto& e : events)
    if (const auto* r = std::get_if<ev::ApprovalResolved>(&e.payload)) resolved.insert(r->approval_id);
  std::string buffer;
  for (const auto& e : events) {
    if (const auto* q = std::get_if<ev::ApprovalRequested>(&e.payload); q && !resolved.contains(q->request.id))
      continue;
    // Events are not renumbered: if request 5 is skipped, 4 is followed by 6.
    e.append_json(buffer);
    buffer.push_back('\n');
  }

  // From here on a failure can leave the folder or a partial file behind; the forking step that
  // called this removes the folder.
  QZ_TRY_VOID(sys::create_private_dirs(new_dir));
  const auto path = new_dir / "events.jsonl";
  QZ_TRY(sys::Fd fd, sys::open_private(path, O_WRONLY | O_TRUNC));
  if (auto written = sys::write_all(fd.get(), buffer); !written.ok()) {
    if (written.error().os_error() == 0) return std::move(written).error().context("writing " + path.string());
    return Error::from_errno("writing " + path.string(), written.error().os_error());
  }
  // A write error may surface only at close, so the copy does not count as made before this
  // succeeds.
  if (int err = fd.close(); err != 0) return Error::from_errno("writing " + path.string(), err);

  CopiedTranscript out;
  out.work = checkouts::SessionWork::for_folder(workspace);
  for (const auto& e : events) out.work.fold(e);
  // Walks from the newest event back and stops at the first with agent text; with none, the
  // message stays empty.
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (auto text = engine::agent_message_text(*it)) {
      out.last_agent_message = std::move(*text);
      break;
    }
  out.recovery = core::eventlog::EventLog::recovery_of(events);
  return out;
}

}  // namespace qz::engine::fork
