/*
 * Turns what sub-agent threads do into item events for the parent chat. Reports about a sub-agent
 * arrive through activity and items of its own thread through child_item; both look the thread up
 * with row, so they feed the same tool-call item whichever comes first. The Row's started flag
 * decides whether an end is still announced, and its log gathers the lines that also go out as
 * output deltas. The events are returned in the order in which they are to be sent.
 */
#include "adapters/agents/codex/subagents.hpp"

#include "adapters/agents/codex/read.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::codex::subagents {

namespace ev = protocol::events;
namespace it = protocol::items;

protocol::items::ItemPayload Row::payload() const {
  json::Value input = json::Value::object();
  input["description"] = label;
  return it::ToolCall{label, std::move(input), log, it::ToolKind::task, std::nullopt};
}

Row& Subagents::row(const std::string& thread, bool* created) {
  auto [pos, fresh] = rows_.try_emplace(thread);
  // The id is built from the thread id alone, which lets ended() strip the prefix and find the row
  // again: thread "abc" gives "subagent-abc".
  if (fresh) pos->second.item_id = "subagent-" + thread;
  if (created) *created = fresh;
  return pos->second;
}

std::vector<ev::EventPayload> Subagents::activity(const json::Value& item, const std::string& turn) {
  auto thread = read::str(item, "agentThreadId");
  if (!thread) return {};
  if (auto own = own_thread_(); own && *own == *thread) return {};
  std::optional<std::string> name;
  if (auto path = read::str(item, "agentPath"); path && !path->empty()) {
    std::string_view p = *path;
    std::optional<std::string> last;
    std::size_t pos = 0;
    // The last non-empty segment becomes the name, so "/root/review/" gives "review". After a
    // trailing slash pos equals the size, where substr still gives an empty part. A path made only
    // of slashes has no such segment and is used whole.
    while (pos <= p.size()) {
      auto slash = p.find('/', pos);
      auto part = p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
      if (!part.empty()) last = std::string(part);
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
    name = last.value_or(*path);
  }
  auto kind = read::str(item, "kind");
  Row& r = row(*thread);
  if (name) r.label = *name;
  // A missing kind equals neither word and so counts as a start. An end is announced once: the
  // flag is cleared here or by ended(), and a further end returns nothing.
  if (kind == "completed" || kind == "interrupted") {
    if (!r.started) return {};
    r.started = false;
    return {ev::ItemCompleted{r.item_id, r.payload()}};
  }
  // A start is sent even for a row already started, with the same item id but the current label
  // and log.
  r.started = true;
  return {ev::ItemStarted{r.item_id, turn, r.payload()}};
}

void Subagents::ended(std::string_view item_id) {
  constexpr std::string_view kPrefix = "subagent-";
  if (!item_id.starts_with(kPrefix)) return;
  if (auto found = rows_.find(std::string(item_id.substr(kPrefix.size()))); found != rows_.end())
    found->second.started = false;
}

std::vector<ev::EventPayload> Subagents::child_item(const std::string& thread, const json::Value& item,
                                                    const std::string& turn) {
  if (!item.is_object()) return {};
  auto type = read::text(item, "type");
  if (type == "subAgentActivity") return activity(item, turn);
  std::string line;
  if (type == "commandExecution") {
    line = "`$ " + one_line(read::text(item, "command")) + "`";
    if (auto code = read::integer(read::member(item, "exitCode")); code && *code != 0)
      line += " \u2014 exit " + std::to_string(*code);
  } else if (type == "fileChange") {
    std::string paths;
    if (const auto* changes = read::member(item, "changes"); changes && changes->is_array())
      for (const auto& c : *changes)
        if (auto p = read::str(c, "path")) paths += (paths.empty() ? "" : ", ") + *p;
    if (!paths.empty()) line = "`edit " + paths + "`";
  } else if (type == "mcpToolCall") {
    line = "`" + one_line(read::text(item, "tool")) + "`";
  } else if (type == "webSearch") {
    line = "`search " + one_line(read::text(item, "query")) + "`";
  } else if (type == "agentMessage") {
    line = std::string(text::trim(read::text(item, "text")));
  }
  if (line.empty()) return {};
  std::vector<ev::EventPayload> out;
  bool created = false;
  Row& r = row(thread, &created);
  if (created) {
    r.started = true;
    out.push_back(ev::ItemStarted{r.item_id, turn, r.payload()});
  }
  if (r.truncated) return out;
  // Entries after the first begin with a newline, which leaves a blank line between them.
  std::string entry = r.log.empty() ? line + "\n" : "\n" + line + "\n";
  // The limit counts bytes, newlines included, and an entry that lands exactly on it still fits.
  // The first one that does not is replaced by the truncation text, which may itself go past the
  // limit; nothing is logged after that.
  if (r.log.size() + entry.size() <= kLogLimit) {
    r.log += entry;
    out.push_back(ev::ItemDelta{r.item_id, it::ItemDelta{it::OutputDelta{entry}}});
  } else {
    r.truncated = true;
    r.log += kTruncated;
    out.push_back(ev::ItemDelta{r.item_id, it::ItemDelta{it::OutputDelta{std::string(kTruncated)}}});
  }
  return out;
}

std::string one_line(std::string_view raw) {
  std::string_view t = text::trim(raw);
  auto nl = t.find('\n');
  std::string_view first = text::trim_end(t.substr(0, nl));
  std::size_t chars = 0, end = 0;
  while (end < first.size()) {
    auto c = static_cast<unsigned char>(first[end]);
    // The UTF-8 lead byte gives the length of the character: 0xE2 shifted right by 4 is 14, so it
    // starts a three-byte one. Cutting by these steps keeps a character from being split.
    end += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++chars;
  }
  // Equal sizes mean that no further line was dropped. Exactly 120 characters pass unchanged,
  // while "ls\npwd" becomes "ls" with the ellipsis although it is short.
  if (first.size() == t.size() && chars <= 120) return std::string(first);
  std::size_t cut = 0;
  for (std::size_t n = 0; n < 120 && cut < first.size(); ++n) {
    auto c = static_cast<unsigned char>(first[cut]);
    cut += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
  }
  // A sequence broken off at the end can carry cut past the text, hence the clamp.
  cut = std::min(cut, first.size());
  return std::string(text::trim_end(first.substr(0, cut))) + " \u2026";
}

}  // namespace qz::adapters::agents::codex::subagents
