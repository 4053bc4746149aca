#include "daemon/engine/boot/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/eventlog/scan.hpp"
#include "daemon/collab/agent_message.hpp"
#include "daemon/engine/boot/summary.hpp"
#include "support/log.hpp"
#include "sys/fs.hpp"

namespace qz::engine::boot {

namespace fs = std::filesystem;
namespace ce = core::eventlog;

namespace {

constexpr std::string_view kTarget = "qz::engine::boot";
constexpr std::size_t kScanBuffer = 65536;

std::optional<std::string> newest_agent_message(const std::vector<ce::Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (auto text = collab::agent_message_text(*it)) return text;
  return std::nullopt;
}

void write_summary(const fs::path& dir, const Loaded& loaded) {
  boot::write_summary(dir, *loaded.log, loaded.recovery, loaded.work, loaded.last_agent_message);
}

// A summary that does not describe this log: parse it whole, quietly.
struct Mismatch {};
using Applied = std::variant<Loaded, Mismatch, Error>;

// Applies the summary: checks it against the log's bytes and folds only what was logged after it.
Applied apply(const fs::path& dir, const Summary& summary) {
  if (auto r = sys::create_private_dirs(dir); !r.ok())
    return Error(r.error()).context(fmt::format("creating session dir {}", dir.string()));
  const fs::path events_path = dir / "events.jsonl";
  const fs::path raw_path = dir / "raw.jsonl";
  const std::uint64_t last_seq = summary.log.last_seq;
  const std::uint64_t events_len = summary.log.events_len;
  const std::uint64_t ring_offset = summary.log.ring_offset;
  if (ring_offset > events_len) return Mismatch{};

  ce::FileHandle file(::open(events_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Mismatch{};
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return Error::from_errno("reading the size of " + events_path.string(), errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < events_len) return Mismatch{};
  for (std::uint64_t at : {ring_offset, events_len}) {
    auto boundary = ce::is_line_boundary(file.get(), at);
    if (!boundary.ok()) return Error(boundary.error());
    if (!*boundary) return Mismatch{};
  }
  if (::lseek(file.get(), static_cast<off_t>(ring_offset), SEEK_SET) < 0)
    return Error::from_errno("seeking in " + events_path.string(), errno);

  std::vector<ce::Event> scanned;
  std::vector<std::uint64_t> offsets;
  ce::LineReader reader(file.get(), kScanBuffer, size - ring_offset);
  auto outcome = ce::scan_events(reader, events_path, size - ring_offset, [&](std::uint64_t at, ce::Event&& e) {
    offsets.push_back(ring_offset + at);
    scanned.push_back(std::move(e));
  });
  if (!outcome.ok()) return Error(outcome.error());
  if (outcome->recovered_tail) {
    if (auto r = ce::truncate_file(events_path, ring_offset + outcome->good_len); !r.ok()) return Error(r.error());
  }
  for (const auto& p : {events_path, raw_path})
    if (auto r = ce::ensure_trailing_newline(p); !r.ok()) return Error(r.error());

  std::size_t w = 0;
  while (w < scanned.size() && offsets[w] < events_len) ++w;
  if ((w == 0 ? 0 : scanned[w - 1].seq) != last_seq) return Mismatch{};
  std::uint64_t prev = last_seq;
  for (std::size_t i = w; i < scanned.size(); ++i) {
    if (scanned[i].seq <= prev) return Mismatch{};
    prev = scanned[i].seq;
  }

  std::uint64_t newest = last_seq;
  ce::Ring ring;
  const std::size_t first = scanned.size() > ce::kRingCapacity ? scanned.size() - ce::kRingCapacity : 0;
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    newest = std::max(newest, scanned[i].seq);
    if (i >= first) ring.push(offsets[i], scanned[i]);
  }
  auto log = ce::EventLog::finish_open(events_path, raw_path, std::move(ring), newest);
  if (!log.ok()) return Error(log.error());

  std::vector<ce::Event> fresh(std::make_move_iterator(scanned.begin() + static_cast<std::ptrdiff_t>(w)),
                               std::make_move_iterator(scanned.end()));
  Loaded out;
  out.log = std::move(*log);
  out.recovery = ce::EventLog::recovery_resume(summary.recovery, fresh);
  out.work = summary.work.to_work();
  for (const auto& e : fresh) out.work.fold(e);
  out.last_agent_message = newest_agent_message(fresh);
  if (!out.last_agent_message) out.last_agent_message = summary.last_agent_message;
  out.full_parse = false;
  if (!fresh.empty()) write_summary(dir, out);
  return out;
}

}  // namespace

Result<Loaded> load_session_dir(const fs::path& session_dir, const fs::path& workspace) {
  if (auto summary = read_summary(session_dir, workspace)) {
    Applied applied = apply(session_dir, *summary);
    if (auto* loaded = std::get_if<Loaded>(&applied)) return std::move(*loaded);
    auto dir = session_dir.string();
    if (auto* error = std::get_if<Error>(&applied)) {
      auto text = error->to_string();
      log::warn(kTarget, "boot summary couldn't be applied; parsing the log whole",
                {log::kv("dir", dir), log::kv("error", text)});
    } else {
      log::debug(kTarget, "boot summary doesn't match the log; parsing it whole", {log::kv("dir", dir)});
    }
  }

  std::vector<ce::Event> events;
  QZ_TRY(auto log, ce::EventLog::open_inner(session_dir, &events));
  std::erase_if(events, [](const ce::Event& e) { return e.seq == 0; });
  Loaded out;
  out.log = std::move(log);
  out.recovery = ce::EventLog::recovery_of(events);
  out.work = checkouts::SessionWork::for_folder(workspace.string());
  for (const auto& e : events) out.work.fold(e);
  out.last_agent_message = newest_agent_message(events);
  out.full_parse = true;
  // The next start reads only what is logged after this point.
  write_summary(session_dir, out);
  return out;
}

void run_loader(std::atomic<std::size_t>& next, const std::vector<WorkItem>& items, std::vector<ResultSlot>& slots) {
  for (;;) {
    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= items.size()) return;
    std::optional<Result<Loaded>> r;
    try {
      r.emplace(load_session_dir(items[i].dir, items[i].workspace));
    } catch (const std::exception& e) {
      // Every slot holds a result once the threads are done, whatever one folder did.
      r.emplace(Error(ErrorKind::other, std::string("loading the chat failed: ") + e.what()));
    }
    std::lock_guard g(slots[i].mutex);
    slots[i].result = std::move(r);
  }
}

}  // namespace qz::engine::boot
