#pragma once
// The two questions an install asks of the machine before it swaps: is this update needed and allowed
// here (the versions of the source, the running daemon and the service binary), and may the daemon be
// restarted now (no agent turn running, or only turns waiting on an approval). Blocking calls.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "daemon/update/context.hpp"
#include "daemon/update/vocab.hpp"
#include "support/json/value.hpp"

namespace qz::update {

struct Proceed {};
struct Done {
  Outcome outcome;
};
struct Restart {
  std::filesystem::path exe;
  std::string version;
};
using Preflight = std::variant<Proceed, Done, Restart>;

Result<Preflight> preflight(const Context& ctx, const std::filesystem::path& target, const std::string& source_version,
                            SourceKind kind);

struct BusySession {
  std::string id;
  std::string title;
  std::string state;
};
// The elements of `session.list`'s sessions that are running or waiting on an approval, in order.
std::vector<BusySession> busy_sessions(const json::Value& sessions);

// True when the daemon is busy (and `when_idle` asks to wait); an error when it is busy and no wait is
// asked, or its idleness cannot be told. `listed`: the session ids whose approval line was said already.
Result<bool> idle_check(const Context& ctx, std::set<std::string>& listed, bool when_idle);

// Polls until the daemon is idle: true; false when `deadline` passed first.
Result<bool> wait_for_idle(const Context& ctx, const std::filesystem::path& staging,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace qz::update
