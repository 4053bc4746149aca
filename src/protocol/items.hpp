#pragma once
// The transcript item model common to all harnesses: items, their streamed increments, and the content
// blocks of a message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/issues.hpp"
#include "support/box.hpp"
#include "support/json/json.hpp"

namespace qz::protocol::items {

// ---- content blocks --------------------------------------------------------------------------------------

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
QZ_JSON_RECORD(TextBlock, (text), .kind("text").named("Text"))

// `base64` carries no data-URL prefix; adapters build one from `media_type` where their harness wants it.
struct ImageBlock {
  std::string media_type;
  std::string base64;
  bool operator==(const ImageBlock&) const = default;
};
QZ_JSON_RECORD(ImageBlock, (media_type, base64), .kind("image").named("Image"))

struct FileReferenceBlock {
  std::string workspace_path;
  std::string path;
  bool operator==(const FileReferenceBlock&) const = default;
};
QZ_JSON_RECORD(FileReferenceBlock, (workspace_path, path), .kind("file_reference").named("FileReference"))

struct IssueReferenceBlock {
  issues::IssueProvider provider = issues::IssueProvider::github;
  std::string key;
  std::string url;
  std::string title;
  std::string text;
  std::uint64_t fetched_at_ms = 0;
  bool operator==(const IssueReferenceBlock&) const = default;
};
QZ_JSON_RECORD(IssueReferenceBlock, (provider, key, url, title, text, fetched_at_ms),
               .kind("issue_reference").named("IssueReference"))

struct SlackReferenceBlock {
  std::string url;
  std::string channel;
  std::string title;
  std::string text;
  std::uint32_t message_count = 0;
  std::uint64_t fetched_at_ms = 0;
  bool operator==(const SlackReferenceBlock&) const = default;
};
QZ_JSON_RECORD(SlackReferenceBlock, (url, channel, title, text, message_count, fetched_at_ms),
               .kind("slack_reference").named("SlackReference"))

struct ChatReferenceBlock {
  std::string handle;
  std::string session_id;
  std::string title;
  std::string agent_id;
  std::string machine_name;
  std::string text;
  std::uint64_t fetched_at_ms = 0;
  bool operator==(const ChatReferenceBlock&) const = default;
};
QZ_JSON_RECORD(ChatReferenceBlock, (handle, session_id, title, agent_id, machine_name, text, fetched_at_ms),
               .kind("chat_reference").named("ChatReference"))

// One piece of a message. Read from RPC parameters (a tree) the tag must be a string; read from a stored
// item (buffered content) it may also be the kind's position, 0 to 5. Every kind but text is boxed: a prompt
// may hold millions of blocks, nearly all of them text, and each is then as small as a text block.
struct ContentBlock : std::variant<TextBlock, Box<ImageBlock>, Box<FileReferenceBlock>, Box<IssueReferenceBlock>,
                                   Box<SlackReferenceBlock>, Box<ChatReferenceBlock>> {
  using variant::variant;
  using Text = TextBlock;
  using Image = ImageBlock;
  using FileReference = FileReferenceBlock;
  using IssueReference = IssueReferenceBlock;
  using SlackReference = SlackReferenceBlock;
  using ChatReference = ChatReferenceBlock;

  // The block as kind `K` (TextBlock, ImageBlock, ...), or null when it is another kind.
  template <class K>
  const K* get_if() const {
    const auto* held = std::get_if<Stored<K>>(this);
    return held ? &unbox(*held) : nullptr;
  }
  template <class K>
  K* get_if() {
    auto* held = std::get_if<Stored<K>>(this);
    return held ? &unbox(*held) : nullptr;
  }
  template <class K>
  bool holds() const {
    return std::holds_alternative<Stored<K>>(*this);
  }
  // `f` called with the block's kind (a TextBlock, an ImageBlock, ...), not its box.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& held) -> decltype(auto) { return f(unbox(held)); },
                      static_cast<const variant&>(*this));
  }
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& held) -> decltype(auto) { return f(unbox(held)); }, static_cast<variant&>(*this));
  }

 private:
  template <class K>
  using Stored = std::conditional_t<std::is_same_v<K, TextBlock>, TextBlock, Box<K>>;
};
QZ_JSON_TAGGED(ContentBlock)
static_assert(sizeof(ContentBlock) <= sizeof(TextBlock) + sizeof(void*),
              "a block is as small as a text block and its tag");

// ---- records inside items --------------------------------------------------------------------------------

enum class ToolKind { read, edit, exec, search, fetch, mcp, task, other };
QZ_JSON_ENUM(ToolKind, read, edit, exec, search, fetch, mcp, task, other)

// What clients display of a tool call.
struct ToolPresentation {
  std::optional<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> url;
  std::optional<std::string> command;
  std::optional<std::string> task_label;
  std::optional<std::string> agent_type;
  std::optional<std::string> prompt;
  bool failed = false;
  bool operator==(const ToolPresentation&) const = default;
};
QZ_JSON_RECORD(ToolPresentation, (path, query, url, command, task_label, agent_type, prompt, failed),
               .defaulted("failed").omit_if_false("failed"))

struct TodoItem {
  std::string text;
  bool done = false;
  bool operator==(const TodoItem&) const = default;
};
QZ_JSON_RECORD(TodoItem, (text, done), .defaulted("done"))

struct PlanStep {
  std::string text;
  std::string status;  // any text; no value is singled out
  bool operator==(const PlanStep&) const = default;
};
QZ_JSON_RECORD(PlanStep, (text, status))

// The change of one file; `synthetic_hunks`: the hunk headers were made by the daemon, not the harness.
struct UnifiedDiff {
  std::string unified;
  bool synthetic_hunks = false;
  bool operator==(const UnifiedDiff&) const = default;
};
QZ_JSON_RECORD(UnifiedDiff, (unified, synthetic_hunks), .defaulted("synthetic_hunks"))

struct SearchHit {
  std::string title;
  std::string url;
  bool operator==(const SearchHit&) const = default;
};
QZ_JSON_RECORD(SearchHit, (title, url))

// ---- item payloads ---------------------------------------------------------------------------------------

struct UserMessage {
  std::vector<ContentBlock> content;
  bool operator==(const UserMessage&) const = default;
};
QZ_JSON_RECORD(UserMessage, (content), .kind("user_message").defaulted("content"))

struct AgentMessage {
  std::vector<ContentBlock> content;
  bool operator==(const AgentMessage&) const = default;
};
QZ_JSON_RECORD(AgentMessage, (content), .kind("agent_message").defaulted("content"))

struct Reasoning {
  std::string summary;
  std::optional<std::string> detail;
  bool operator==(const Reasoning&) const = default;
};
QZ_JSON_RECORD(Reasoning, (summary, detail), .kind("reasoning"))

// `command` is the command line as one text.
struct CommandExec {
  std::string command;
  std::string cwd;
  std::string output;
  std::optional<std::int32_t> exit;
  bool operator==(const CommandExec&) const = default;
};
QZ_JSON_RECORD(CommandExec, (command, cwd, output, exit), .kind("command_exec"))

struct FileChange {
  std::string path;
  std::vector<std::string> paths;
  UnifiedDiff diff;
  bool applied = false;
  bool operator==(const FileChange&) const = default;
};
QZ_JSON_RECORD(FileChange, (path, paths, diff, applied), .kind("file_change").defaulted("paths", "applied"))

// `input` is the tool's arguments as they came, key order included; null is a value here.
struct ToolCall {
  std::string name;
  json::Value input;
  std::string output;
  ToolKind kind = ToolKind::other;
  std::optional<ToolPresentation> presentation;
  bool operator==(const ToolCall&) const = default;
};
QZ_JSON_RECORD(ToolCall, (name, input, output, kind, presentation), .kind("tool_call"))

struct WebSearch {
  std::string query;
  std::vector<SearchHit> results;
  bool operator==(const WebSearch&) const = default;
};
QZ_JSON_RECORD(WebSearch, (query, results), .kind("web_search").defaulted("results"))

struct TodoList {
  std::vector<TodoItem> items;
  bool operator==(const TodoList&) const = default;
};
QZ_JSON_RECORD(TodoList, (items), .kind("todo_list").defaulted("items"))

struct Plan {
  std::vector<PlanStep> steps;
  bool operator==(const Plan&) const = default;
};
QZ_JSON_RECORD(Plan, (steps), .kind("plan").defaulted("steps"))

struct ErrorItem {
  std::string message;
  bool recoverable = false;
  bool operator==(const ErrorItem&) const = default;
};
QZ_JSON_RECORD(ErrorItem, (message, recoverable), .kind("error").named("Error").defaulted("recoverable"))

// The content of one transcript item.
struct ItemPayload : std::variant<UserMessage, AgentMessage, Reasoning, CommandExec, FileChange, ToolCall, WebSearch,
                                  TodoList, Plan, ErrorItem> {
  using variant::variant;
  using Error = ErrorItem;

  // The payload as an insertion-ordered tree; dumped, it equals the text form byte for byte.
  json::Value to_value() const;
};
QZ_JSON_TAGGED(ItemPayload)

// ---- streamed increments ---------------------------------------------------------------------------------

struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
QZ_JSON_RECORD(TextDelta, (text), .kind("text").named("Text"))

// Output of a command or file change; its piece stands under "text" too.
struct OutputDelta {
  std::string text;
  bool operator==(const OutputDelta&) const = default;
};
QZ_JSON_RECORD(OutputDelta, (text), .kind("output").named("Output"))

struct ItemDelta : std::variant<TextDelta, OutputDelta> {
  using variant::variant;
  using Text = TextDelta;
  using Output = OutputDelta;
};
QZ_JSON_TAGGED(ItemDelta)

// `delta` added to `item` as the transcript adds it: text to a message's last text block or to reasoning's
// detail, output to a command or a tool call. Any other pair leaves the item as it is.
void apply_delta(ItemPayload& item, const ItemDelta& delta);
// The same for a delta's text (`output`: an output delta's).
void apply_delta(ItemPayload& item, bool output, std::string_view text);

}  // namespace qz::protocol::items

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::items::ContentBlock)
QZ_JSON_SHARED_CODECS(qz::protocol::items::ToolKind)
QZ_JSON_SHARED_CODECS(qz::protocol::items::ToolPresentation)
QZ_JSON_SHARED_CODECS(qz::protocol::items::TodoItem)
QZ_JSON_SHARED_CODECS(qz::protocol::items::PlanStep)
QZ_JSON_SHARED_CODECS(qz::protocol::items::UnifiedDiff)
QZ_JSON_SHARED_CODECS(qz::protocol::items::SearchHit)
QZ_JSON_SHARED_CODECS(qz::protocol::items::ItemPayload)
QZ_JSON_SHARED_CODECS(qz::protocol::items::ItemDelta)
