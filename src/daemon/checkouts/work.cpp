/*
 * Builds the record of where a chat worked by folding its events one at a time. Commands add the
 * folder they ran in, read from the command text; applied file changes add their paths under the
 * chat's own folder. The highest sequence number folded is kept along with them.
 */
#include "daemon/checkouts/work.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "support/text.hpp"

namespace qz::checkouts {

SessionWork SessionWork::for_folder(std::string folder) {
  SessionWork w;
  w.folder = std::move(folder);
  return w;
}

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The folder a shell command ran in: its own folder (else the chat's), or where a leading `cd` took it when
// that target is a plain folder name (no home, variable, glob or command substitution to guess at).
std::string command_folder(const protocol::items::CommandExec& command, const std::string& workspace) {
  const std::string base = blank(text::trim(command.cwd)) ? workspace : command.cwd;
  std::string_view rest = command.command;
  // For an all-blank command the search gives npos; the min turns it into the full length, which
  // remove_prefix requires.
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r\n\v\f")));
  if (!(rest.starts_with("cd ") || rest.starts_with("cd\t"))) return base;
  rest.remove_prefix(2);
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r\n\v\f")));
  if (rest.empty()) return base;
  std::string_view target;
  if (rest.front() == '"' || rest.front() == '\'') {
    const char quote = rest.front();
    rest.remove_prefix(1);
    // Without a closing quote, find gives npos and the target is the rest of the text.
    target = rest.substr(0, rest.find(quote));
  } else {
    // `cd sub && make` with base /w gives the target "sub" and the result /w/sub.
    target = rest.substr(0, rest.find_first_of("\t\n &;|"));
  }
  if (target.empty() || target == "-" || target.front() == '~' || target.find_first_of("$*?`") != std::string_view::npos)
    return base;
  if (target.front() == '/') return std::string(target);
  return (std::filesystem::path(base) / target).string();
}

}  // namespace

void SessionWork::fold(const protocol::events::Event& event) {
  seq = std::max(seq, event.seq);
  const protocol::items::ItemPayload* item = nullptr;
  if (const auto* started = std::get_if<protocol::events::ItemStarted>(&event.payload)) item = &started->payload;
  const auto* done = std::get_if<protocol::events::ItemCompleted>(&event.payload);
  if (done != nullptr) item = &done->payload;
  if (item == nullptr) return;
  if (const auto* command = std::get_if<protocol::items::CommandExec>(item)) {
    // Noted on start as well as on completion, so a command still running already counts.
    ran_in.insert(command_folder(*command, folder));
    return;
  }
  if (done == nullptr) return;
  const auto* change = std::get_if<protocol::items::FileChange>(&done->payload);
  if (change == nullptr || !change->applied) return;
  auto& paths = changed[folder];
  auto note = [&](const std::string& p) {
    paths.insert(p);
    // A file changed again keeps the time of the event folded last.
    files.insert_or_assign(p, event.at_ms);
  };
  if (!change->path.empty()) note(change->path);
  for (const auto& p : change->paths) note(p);
  last_change_seq = event.seq;
  last_change_ms = event.at_ms;
}

}  // namespace qz::checkouts
