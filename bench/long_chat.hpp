#pragma once
// The long chat the paging and attach benchmarks read: turns as a coding agent's (the prompt, a streamed
// answer, two commands with their output, a file change), eleven events a turn, logged through the event
// log itself.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/db/db.hpp"
#include "core/eventlog/log.hpp"
#include "protocol/events.hpp"
#include "protocol/session.hpp"
#include "core/db/sessions.hpp"

namespace qz::bench {

inline void write_long_chat(qz::core::eventlog::EventLog& log, int turns) {
  namespace pe = qz::protocol::events;
  namespace pi = qz::protocol::items;
  const std::string output =
      "src/parser.cpp:112: warning: unused variable 'len'\n[ 42%] Building CXX object src/CMakeFiles/core.dir/a.cpp.o\n"
      "[ 43%] Linking CXX static library libcore.a\nAll 317 tests passed (0.82 s)\n";
  const std::string answer =
      "I looked at the failing test: the parser keeps the torn line at the end of the file, so the next "
      "append starts in the middle of it. The fix cuts the file back to the last whole line before the "
      "append, and a test now kills the writer half-way through a line to check it.";
  for (int t = 0; t < turns; ++t) {
    const std::string id = std::to_string(t);
    auto add = [&](pe::EventPayload p) {
      if (!log.append(std::move(p)).ok()) std::abort();
    };
    add(pe::ItemCompleted{"u" + id,
                          pi::UserMessage{{pi::TextBlock{"please fix the failing test in the parser, turn " + id}}}});
    add(pe::TurnStarted{"t" + id});
    add(pe::ItemStarted{"a" + id, "t" + id, pi::AgentMessage{}});
    for (int d = 0; d < 4; ++d)
      add(pe::ItemDelta{"a" + id, pi::TextDelta{answer.substr(static_cast<std::size_t>(d) * 60, 60)}});
    add(pe::ItemCompleted{"a" + id, pi::AgentMessage{{pi::TextBlock{answer}}}});
    add(pe::ItemCompleted{"c" + id, pi::CommandExec{"make -j4 && ctest", "/home/user/src/proj", output, 0}});
    add(pe::ItemCompleted{"d" + id,
                          pi::CommandExec{"git diff --stat", "/home/user/src/proj", " src/parser.cpp | 4 ++--\n", 0}});
    add(pe::TurnCompleted{"t" + id, std::nullopt});
  }
}

// A data dir under `data` holding one stored chat "s-1" of `harness` with that long log (workspace
// `data`/proj); answers the chat's last seq.
inline std::uint64_t make_long_chat_data_dir(const std::filesystem::path& data, int turns,
                                             qz::protocol::ids::Harness harness) {
  std::filesystem::create_directories(data / "proj");
  auto db = qz::core::db::Db::open(data / "qz.sqlite3");
  if (!db.ok()) std::abort();
  qz::protocol::session::SessionMeta m;
  m.id = "s-1";
  m.host_id = "local";
  m.workspace_path = (data / "proj").string();
  m.harness = harness;
  m.title = "a long chat";
  m.created_at_ms = 1'700'000'000'000ull;
  auto log = qz::core::eventlog::EventLog::open_inner(data / "sessions" / m.id);
  if (!log.ok()) std::abort();
  write_long_chat(**log, turns);
  m.last_seq = (*log)->last_seq();
  if (!core::db::SessionStore(*db).upsert_session(m).ok()) std::abort();
  return m.last_seq;
}

}  // namespace qz::bench
