/*
 * Translates between the server's loosely shaped JSON and the daemon's typed records, in both
 * directions. The small readers at the top turn a missing or wrongly typed field into null or
 * empty text, so the mappers built on them need no error path of their own; only question_reply
 * can return an error. Message parts enter at part_to_item_payload, which hands tools to tool_part
 * and, from there, file edits to file_change. The two request mappers build approvals, and the two
 * reply functions turn the decisions on them back into the server's terms. Question ids tie one
 * pair together: they are array positions when asked and are looked up again when answered.
 */
#include "adapters/agents/opencode/map.hpp"

#include <filesystem>

#include "adapters/agents/claude/diff.hpp"
#include "adapters/harness.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::opencode::map {

namespace it = protocol::items;
namespace ap = protocol::approvals;
namespace ix = protocol::interactions;

namespace {

// One static null, so that the readers below can return a reference even when there is nothing to
// point at.
const json::Value& null_value() {
  static const json::Value kNull;
  return kNull;
}

// The reference points into `v` and lives no longer than it. Since a non-object gives null, calls
// can be nested without checks: member(member(tokens, "cache"), "read") is null when `cache` is
// absent.
const json::Value& member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return null_value();
  auto f = v.find(std::string(key));
  return f == v.end() ? null_value() : *f;
}

// Keeps "absent or not text" (none) apart from "present but empty" (""). The fallbacks further
// down depend on that difference.
std::optional<std::string> text_of(const json::Value& v, std::string_view key) {
  const auto& m = member(v, key);
  if (m.is_string()) return m.get<std::string>();
  return std::nullopt;
}

std::string text_or_empty(const json::Value& v, std::string_view key) { return text_of(v, key).value_or(""); }

// Walks a pointer such as "/questions/0/header" key by key: "questions" in an object, "0" as an
// array index, then "header". A step that does not fit the value it meets gives null. The pointer
// has to start with a slash, because the walk begins at its second character; an empty pointer
// gives `v` itself.
const json::Value& at_pointer(const json::Value& v, std::string_view pointer) {
  const json::Value* cur = &v;
  std::size_t i = 1;
  while (i <= pointer.size() && i > 0) {
    auto next = pointer.find('/', i);
    std::string key(pointer.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
    if (cur->is_object()) {
      cur = &member(*cur, key);
    } else if (cur->is_array() && !key.empty() && key.find_first_not_of("0123456789") == std::string::npos) {
      auto idx = std::stoul(key);
      if (idx >= cur->size()) return null_value();
      cur = &(*cur)[idx];
    } else {
      return null_value();
    }
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return *cur;
}

it::ItemPayload tool_call(std::string name, json::Value input, std::string output, it::ToolKind kind,
                          std::optional<it::ToolPresentation> presentation = std::nullopt) {
  return it::ToolCall{std::move(name), std::move(input), std::move(output), kind, std::move(presentation)};
}

std::string strip_leading_slashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

// The diff comes from the server's metadata when it has one. Failing that, a finished write of a
// file that did not exist is diffed against empty text, which shows the whole content as added. In
// the other cases the diff stays empty, and `completed` still tells whether the tool finished.
it::ItemPayload file_change(std::string_view tool, const json::Value& state, const json::Value& input) {
  std::string path;
  // The presence of the key decides, not its type: a `filePath` that is not text gives an empty
  // path, without a look at `path`.
  if (input.is_object() && input.contains("filePath")) path = text_or_empty(input, "filePath");
  else path = text_or_empty(input, "path");
  const auto& metadata = member(state, "metadata");
  bool completed = text_or_empty(state, "status") == "completed";
  std::string diff;
  auto meta_diff = text_of(metadata, "diff");
  // The branch after this one wants `exists` to be a real false. If the flag is missing, the file
  // may have had content before, and a diff against nothing would misstate the change.
  if (meta_diff && !meta_diff->empty()) {
    diff = normalize_patch(*meta_diff);
  } else if (tool == "write" && completed && member(metadata, "exists").is_boolean() &&
             !member(metadata, "exists").get<bool>() && member(input, "content").is_string()) {
    diff = claude::map::diff_text("", member(input, "content").get<std::string>(), strip_leading_slashes(path), 3);
  }
  return it::FileChange{path, paths::one(path), it::UnifiedDiff{std::move(diff), false}, completed};
}

// Sorts a tool part by its tool name into a command, a file change or a general tool call. It
// works at any stage of the tool: fields not there yet are read as empty text or null.
std::optional<it::ItemPayload> tool_part(const json::Value& part) {
  std::string name = text_or_empty(part, "tool");
  const auto& state = member(part, "state");
  json::Value input = member(state, "input");
  std::string status = text_or_empty(state, "status");
  // A failed tool's message is kept under `error` rather than `output`, and takes the output's
  // place in the item.
  std::string output = status == "error" ? text_or_empty(state, "error") : text_or_empty(state, "output");
  if (name == "bash") {
    // No exit code is read from the state: an error counts as 1, and any other status leaves the
    // code empty.
    std::optional<std::int32_t> exit;
    if (status == "error") exit = 1;
    return it::CommandExec{text_or_empty(input, "command"), text_or_empty(input, "cwd"), std::move(output), exit};
  }
  if (name == "edit" || name == "write" || name == "apply_patch") return file_change(name, state, input);
  // The order of the tests matters. An underscore marks an MCP tool only after the known names
  // have been ruled out; apply_patch has one too, but has already returned above.
  it::ToolKind kind = it::ToolKind::other;
  std::optional<it::ToolPresentation> presentation;
  if (name == "read" || name == "list") kind = it::ToolKind::read;
  else if (name == "grep" || name == "glob") kind = it::ToolKind::search;
  else if (name == "webfetch" || name == "websearch") kind = it::ToolKind::fetch;
  else if (name == "task") {
    kind = it::ToolKind::task;
    presentation = task_presentation(state, input);
  } else if (name.find('_') != std::string::npos) kind = it::ToolKind::mcp;
  return tool_call(std::move(name), std::move(input), std::move(output), kind, std::move(presentation));
}

}  // namespace

// The role matters for text parts only: the user's text is dropped, while a reasoning, tool, file
// or retry part maps the same way for both roles.
std::optional<it::ItemPayload> part_to_item_payload(const json::Value& part, std::string_view role) {
  auto type = text_of(part, "type");
  if (!type) return std::nullopt;
  if (*type == "text") {
    if (role == "user") return std::nullopt;
    return it::AgentMessage{{it::ContentBlock{it::TextBlock{text_or_empty(part, "text")}}}};
  }
  if (*type == "reasoning") return it::Reasoning{text_or_empty(part, "text"), std::nullopt};
  if (*type == "tool") return tool_part(part);
  if (*type == "file") {
    // Both keys are set even when the part lacks them, in which case they hold null. The URL
    // travels as the call's output.
    json::Value input = json::Value::object();
    input["filename"] = member(part, "filename");
    input["mime"] = member(part, "mime");
    return tool_call("file", std::move(input), text_or_empty(part, "url"), it::ToolKind::read);
  }
  if (*type == "retry") {
    // The provider's message sits deep in the error object; a fixed sentence stands in when it is
    // missing or not text.
    const auto& m = at_pointer(member(part, "error"), "/data/message");
    std::string message = m.is_string() ? m.get<std::string>() : "Provider request failed";
    return it::ErrorItem{message + " (retrying)", true};
  }
  return std::nullopt;
}

// Tools are judged by status, text and reasoning by the mere presence of `time.end`, whose value
// is not looked at. Files and retries arrive complete. A part without a type, or of another type,
// is never terminal.
bool part_is_terminal(const json::Value& part) {
  auto type = text_of(part, "type");
  if (!type) return false;
  if (*type == "tool") {
    auto status = text_of(member(part, "state"), "status");
    return status && (*status == "completed" || *status == "error");
  }
  if (*type == "text" || *type == "reasoning") {
    const auto& time = member(part, "time");
    return time.is_object() && time.contains("end");
  }
  return *type == "file" || *type == "retry";
}

// "a/src/x.c" followed by a tab gives "src/x.c". A single prefix goes, so "a/b/x.c" becomes
// "b/x.c" and a real folder named b survives.
std::string header_path(std::string_view rest) {
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (rest.size() < 2) return std::string(rest);
  if (rest.substr(0, 2) == "a/" || rest.substr(0, 2) == "b/") rest.remove_prefix(2);
  return std::string(rest);
}

std::string normalize_patch(std::string_view patch) {
  std::string out;
  while (!patch.empty()) {
    auto nl = patch.find('\n');
    std::string_view line = patch.substr(0, nl == std::string_view::npos ? patch.size() : nl + 1);
    // The line is cut off before any test, so each `continue` below moves on and the loop ends.
    // `line` keeps its line ending for copying, `bare` is for matching.
    patch.remove_prefix(line.size());
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    // From the first hunk on, the rest is copied untouched. Inside a hunk, a removed line whose
    // text starts with "-- " reads as "--- " and would otherwise be rewritten as a header.
    if (bare.substr(0, 2) == "@@") {
      out.append(line);
      out.append(patch);
      break;
    }
    if (bare.substr(0, 7) == "Index: ") continue;
    // Also true of an empty line, so blank lines ahead of the first hunk go as well.
    if (bare.find_first_not_of('=') == std::string_view::npos) continue;
    if (bare.substr(0, 4) == "--- ") {
      out += "--- a/" + header_path(bare.substr(4)) + "\n";
    } else if (bare.substr(0, 4) == "+++ ") {
      out += "+++ b/" + header_path(bare.substr(4)) + "\n";
    } else {
      out.append(line);
    }
  }
  return out;
}

// The state's title wins over the input's description, even when it is empty. With neither, the
// label stays unset.
it::ToolPresentation task_presentation(const json::Value& state, const json::Value& input) {
  it::ToolPresentation p;
  if (auto title = text_of(state, "title")) p.task_label = *title;
  else if (auto d = text_of(input, "description")) p.task_label = *d;
  p.agent_type = text_of(input, "subagent_type");
  p.prompt = text_of(input, "prompt");
  return p;
}

// The permission's name picks the subject: a command, a file write or, for any other name, a tool
// with its raw metadata. The whole request is kept in `extras` as well.
ap::ApprovalRequest permission_asked_to_request(const json::Value& props, std::string session, std::string turn,
                                                std::string approval_id, const std::string& directory) {
  std::string permission = text_or_empty(props, "permission");
  const auto& metadata = member(props, "metadata");
  ap::ApprovalSubject subject;
  if (permission == "bash") {
    subject = ap::CommandSubject{{text_or_empty(metadata, "command")}, text_of(metadata, "cwd").value_or(directory)};
  } else if (permission == "edit" || permission == "write" || permission == "patch") {
    // The server writes "filepath"; older forms "filePath" or "path".
    auto path = text_of(metadata, "filePath");
    if (!path) path = text_of(metadata, "filepath");
    if (!path) path = text_of(metadata, "path");
    subject = ap::FileWriteSubject{path.value_or(""), it::UnifiedDiff{text_or_empty(metadata, "diff"), false}};
  } else {
    subject = ap::ToolSubject{permission, metadata};
  }
  ap::ApprovalRequest r;
  r.id = std::move(approval_id);
  r.session = std::move(session);
  r.turn = std::move(turn);
  r.subject = std::move(subject);
  r.extras = props;
  return r;
}

// A lone question lends its header as the title; several questions, or none, get a general one. If
// `questions` is not an array, the interaction has no questions.
ap::ApprovalRequest question_asked_to_request(const json::Value& props, std::string session, std::string turn,
                                              std::string approval_id) {
  ix::InteractionRequest ir;
  ir.kind = ix::InteractionKind::questions;
  const auto& questions = member(props, "questions");
  if (questions.is_array() && questions.size() == 1) {
    const auto& header = at_pointer(props, "/questions/0/header");
    ir.title = header.is_string() && !header.get<std::string>().empty() ? header.get<std::string>() : "Question";
  } else {
    ir.title = "Questions";
  }
  if (questions.is_array()) {
    std::size_t i = 0;
    for (const auto& q : questions) {
      ix::InteractionQuestion iq;
      // The position serves as the id ("0", "1", ...), so it is unique even if two questions have
      // the same wording. question_reply finds the answers by it.
      iq.id = std::to_string(i++);
      iq.prompt = text_or_empty(q, "question");
      const auto& options = member(q, "options");
      if (options.is_array())
        for (const auto& o : options) {
          auto label = text_of(o, "label");
          if (!label) continue;
          auto desc = text_of(o, "description");
          if (desc && desc->empty()) desc.reset();
          // The label fills both leading fields, as the options carry no id that is read here. An
          // option without a label was skipped above.
          iq.options.push_back(ix::InteractionOption{*label, *label, desc});
        }
      const auto& multiple = member(q, "multiple");
      iq.multiple = multiple.is_boolean() && multiple.get<bool>();
      const auto& custom = member(q, "custom");
      // Free text is allowed unless the server says false, whereas several choices need an
      // explicit true.
      iq.allow_custom = custom.is_boolean() ? custom.get<bool>() : true;
      ir.questions.push_back(std::move(iq));
    }
  }
  ap::ApprovalRequest r;
  r.id = std::move(approval_id);
  r.session = std::move(session);
  r.turn = std::move(turn);
  r.subject = ap::InteractionSubject{std::move(ir)};
  r.extras = props;
  return r;
}

// An allow with any scope but once becomes "always". A decision that is neither an allow nor a
// deny is rejected, so nothing is granted by default.
std::pair<std::string, std::optional<std::string>> permission_reply(const ap::ApprovalDecision& decision) {
  if (const auto* allow = std::get_if<ap::Allow>(&decision))
    return {std::holds_alternative<ap::OnceScope>(allow->scope) ? "once" : "always", std::nullopt};
  if (const auto* deny = std::get_if<ap::Deny>(&decision)) return {"reject", deny->message};
  return {"reject", std::nullopt};
}

// The decision is validated against the interaction before its answers are read, and an error from
// either step is returned as it is.
Result<json::Value> question_reply(const ix::InteractionRequest& interaction, const ap::ApprovalDecision& decision) {
  auto valid = interaction.validate_decision(decision);
  if (!valid.ok()) return std::move(valid).error();
  auto response = interaction.response(decision);
  if (!response.ok()) return std::move(response).error();
  json::Value answers = json::Value::array();
  for (const auto& q : interaction.questions) {
    // An unanswered question still adds its empty list, since answers are matched by position.
    // With "Yes" to the first of two questions and nothing to the second, the result is
    // {"answers": [["Yes"], []]}.
    json::Value list = json::Value::array();
    auto f = response.value().answers.find(q.id);
    if (f != response.value().answers.end()) {
      for (const auto& s : f->second.selected) list.push_back(s);
      // Typed text follows the selected options and is sent untrimmed; trimming only decides
      // whether it is blank.
      if (f->second.text && !text::trim(*f->second.text).empty()) list.push_back(*f->second.text);
    }
    answers.push_back(std::move(list));
  }
  json::Value out = json::Value::object();
  out["answers"] = std::move(answers);
  return out;
}

json::Value content_block_to_part(const it::ContentBlock& block) {
  json::Value part = json::Value::object();
  block.visit([&](const auto& b) {
    using B = std::decay_t<decltype(b)>;
    if constexpr (std::is_same_v<B, it::TextBlock>) {
      part["type"] = "text";
      part["text"] = b.text;
    } else if constexpr (std::is_same_v<B, it::ImageBlock>) {
      part["type"] = "file";
      part["mime"] = b.media_type;
      part["url"] = "data:" + b.media_type + ";base64," + b.base64;
    } else if constexpr (std::is_same_v<B, it::FileReferenceBlock>) {
      part["type"] = "text";
      // A file is sent as a mention, not as content: "/work" and "src/x.c" give "@/work/src/x.c".
      // An absolute `path` replaces the workspace folder, as std::filesystem joins paths.
      part["text"] = "@" + (std::filesystem::path(b.workspace_path) / b.path).string();
    } else {
      part["type"] = "text";
      // Every remaining block type lands here and must have a `text` member, or the visitor does
      // not compile.
      part["text"] = b.text;
    }
  });
  return part;
}

std::optional<protocol::events::TokenUsage> map_token_usage(const json::Value& tokens,
                                                            std::optional<std::string> model) {
  if (tokens.is_null()) return std::nullopt;
  // Negative numbers, fractions and missing fields count as 0, so a partial `tokens` object still
  // gives a usage record.
  auto count = [](const json::Value& v) -> std::uint64_t {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return 0;
  };
  protocol::events::TokenUsage u;
  u.input = count(member(tokens, "input"));
  u.output = count(member(tokens, "output"));
  u.cached_input = count(member(member(tokens, "cache"), "read"));
  u.model = std::move(model);
  return u;
}

}  // namespace qz::adapters::agents::opencode::map
