#include "daemon/engine/base/session_work.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/worktree/checkout.hpp"
#include "support/text.hpp"

namespace qz::checkouts {

SessionWork SessionWork::for_folder(std::string workspace) {
  SessionWork w;
  w.workspace = std::move(workspace);
  return w;
}

std::string path_key(std::string_view path) {
  std::string out;
  const bool absolute = path.starts_with('/');
  if (absolute) out = "/";
  bool first = true;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty()) continue;
    // A leading "." of a relative path is a component of its own; anywhere else it names nothing.
    if (part == "." && !(first && !absolute)) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
    first = false;
  }
  return out;
}

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The folder a command started in: its own, else the chat's.
std::string base_folder(const protocol::items::CommandExec& command, const std::string& workspace) {
  return blank(text::trim(command.cwd)) ? workspace : command.cwd;
}

// The folder a shell command ran in: its base folder, or where a leading `cd` took it when that target is
// a plain folder name (no home, variable, glob or command substitution to guess at).
std::string command_folder(const protocol::items::CommandExec& command, const std::string& workspace) {
  const std::string base = base_folder(command, workspace);
  std::string_view rest = command.command;
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r\n\v\f")));
  if (!(rest.starts_with("cd ") || rest.starts_with("cd\t"))) return base;
  rest.remove_prefix(2);
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r\n\v\f")));
  if (rest.empty()) return base;
  std::string_view target;
  if (rest.front() == '"' || rest.front() == '\'') {
    const char quote = rest.front();
    rest.remove_prefix(1);
    target = rest.substr(0, rest.find(quote));
  } else {
    target = rest.substr(0, rest.find_first_of("\t\n &;|"));
  }
  if (target.empty() || target == "-" || target.front() == '~' ||
      target.find_first_of("$*?`") != std::string_view::npos)
    return base;
  if (target.front() == '/') return std::string(target);
  return (std::filesystem::path(base) / target).string();
}

// Words of one simple shell command under POSIX quoting; nothing when the quoting is unbalanced.
std::optional<std::vector<std::string>> shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const std::size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        if (s[i] == '\\' && i + 1 < s.size() && std::string_view("$`\"\\").find(s[i + 1]) != std::string_view::npos)
          ++i;
        word.push_back(s[i]);
      }
    } else if (c == '\\') {
      if (++i >= s.size()) return std::nullopt;
      word.push_back(s[i]);
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string joined(const std::string& folder, const std::string& rel) {
  if (rel.starts_with('/')) return rel;
  return (std::filesystem::path(folder) / rel).string();
}

// The worktrees a successful command made with `git worktree add`, read only from plain `cd` and git
// segments joined by "&&": anything the shell could expand, redirect or run conditionally makes the
// outcome a guess, so such a command records none.
std::vector<std::string> worktrees_added(const std::string& command, const std::string& base) {
  if (command.find_first_of("\n\r$()*;<>?`{}|~") != std::string::npos) return {};
  std::string folder = base;
  std::vector<std::string> found;
  std::string_view rest = command;
  for (bool last = false; !last;) {
    const std::size_t cut = rest.find("&&");
    last = cut == std::string_view::npos;
    const std::string_view segment = rest.substr(0, cut);
    if (!last) rest.remove_prefix(cut + 2);
    if (segment.find('&') != std::string_view::npos) return {};
    const auto words = shell_words(segment);
    if (!words || words->empty()) return {};
    const auto& w = *words;
    if (w[0] == "cd") {
      if (w.size() != 2 || w[1].starts_with('-')) return {};
      folder = joined(folder, w[1]);
      continue;
    }
    if (w[0] != "git") return {};
    std::string git_folder = folder;
    std::size_t i = 1;
    while (i + 1 < w.size() && w[i] == "-C") {
      git_folder = joined(git_folder, w[i + 1]);
      i += 2;
    }
    if (i + 1 >= w.size() || w[i] != "worktree" || w[i + 1] != "add") return {};
    std::vector<std::string> plain;
    bool options = true;
    for (i += 2; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (!options || !a.starts_with('-')) {
        plain.push_back(a);
      } else if (a == "--") {
        options = false;
      } else if (a == "-b" || a == "-B") {
        if (++i >= w.size()) return {};
      } else if (a != "-d" && a != "-f" && a != "-q" && a != "--force" && a != "--quiet" && a != "--detach") {
        return {};
      }
    }
    if (plain.empty() || plain.size() > 2) return {};
    // An empty path is no folder git could have made.
    if (plain[0] == "-" || plain[0].empty()) return {};
    const std::filesystem::path path(joined(git_folder, plain[0]));
    // A relative result would be resolved against the daemon's own folder, not the command's.
    if (!path.is_absolute()) return {};
    found.push_back(core::checkout::normalize(path).string());
  }
  return found;
}

}  // namespace

bool SessionWork::fold(const protocol::events::Event& event) {
  seq = std::max(seq, event.seq);
  const protocol::items::ItemPayload* item = nullptr;
  if (const auto* started = std::get_if<protocol::events::ItemStarted>(&event.payload)) item = &started->payload;
  const auto* done = std::get_if<protocol::events::ItemCompleted>(&event.payload);
  if (done != nullptr) item = &done->payload;
  if (item == nullptr) return false;
  if (const auto* command = std::get_if<protocol::items::CommandExec>(item)) {
    bool changed = ran_in.insert(path_key(command_folder(*command, workspace))).second;
    if (done != nullptr && command->exit == 0) {
      for (auto& w : worktrees_added(command->command, base_folder(*command, workspace)))
        changed |= created_worktrees.insert(std::move(w)).second;
    }
    return changed;
  }
  if (done == nullptr) return false;
  const auto* change = std::get_if<protocol::items::FileChange>(&done->payload);
  if (change == nullptr) return false;
  // Whether the harness says it applied the change or not, the chat touched these files.
  bool changed = event.seq > last_change_seq || event.at_ms > last_change_ms;
  last_change_seq = std::max(last_change_seq, event.seq);
  last_change_ms = std::max(last_change_ms, event.at_ms);
  auto note = [&](std::string_view p) {
    // An empty name is no file.
    if (p.empty()) return;
    // Times only grow: the wall clock the events carry may step back.
    auto [at, added] = files.try_emplace(path_key(joined(workspace, std::string(p))), event.at_ms);
    if (!added && at->second >= event.at_ms) return;
    at->second = event.at_ms;
    changed = true;
  };
  if (!change->paths.empty()) {
    for (const auto& p : change->paths) note(p);
    return changed;
  }
  // Several names run together ("a.rs, b.rs") name no one file.
  const std::string_view one = text::trim(change->path);
  if (one.find(", ") == std::string_view::npos) note(one);
  return changed;
}

}  // namespace qz::checkouts
