// The app-server's own requests (approvals of commands, file changes and MCP tool calls, questions and
// MCP forms): each becomes an approval that waits for the user, or is declined at once when it cannot be
// shown; and the user's answers going back, each exactly once.

#include <algorithm>

#include "adapters/agents/codex/map.hpp"
#include "adapters/agents/codex/read.hpp"
#include "adapters/agents/codex/shared.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::codex::adapter {

namespace ev = protocol::events;
namespace ap = protocol::approvals;
namespace ia = protocol::interactions;
using protocol::ids::SessionState;
using read::member;
using read::text;

namespace {

// Puts `sep` between the parts only; an empty vector gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : std::string()) + parts[i];
  return out;
}

std::vector<ia::InteractionOption> map_question_options(const json::Value& options) {
  std::vector<ia::InteractionOption> out;
  for (const auto& o : options) {
    // The label fills the first two fields of the option, as no separate identifier is read from
    // the request. An entry without a label is skipped, and the others are kept.
    auto label = read::str(o, "label");
    if (!label) continue;
    out.push_back({*label, *label, read::str(o, "description")});
  }
  return out;
}

// Turns the whole list into questions or fails as a whole: one entry without an id or a question
// text gives nullopt, and the caller then declines the request instead of showing part of it.
std::optional<std::vector<ia::InteractionQuestion>> collect_questions(const json::Value& questions,
                                                                      const json::Value& params) {
  std::vector<ia::InteractionQuestion> out;
  // `isBlocking` belongs to the request, so all its questions share one `required` value. It stays
  // true unless the member is a boolean false.
  bool required = true;
  if (const auto* b = member(params, "isBlocking"); b && b->is_boolean()) required = b->get<bool>();
  for (const auto& q : questions) {
    auto id = read::str(q, "id");
    auto prompt = read::str(q, "question");
    if (!id || !prompt) return std::nullopt;
    ia::InteractionQuestion iq;
    iq.id = *id;
    iq.prompt = *prompt;
    if (const auto* opts = member(q, "options"); opts && opts->is_array()) iq.options = map_question_options(*opts);
    iq.multiple = false;
    iq.required = required;
    const auto* other = member(q, "isOther");
    // A question without usable options has to accept typed text, or the user could not answer it.
    // This also covers a list whose entries were all skipped for lack of a label.
    iq.allow_custom = (other && *other == true) || iq.options.empty();
    if (const auto* s = member(q, "isSecret"); s && s->is_boolean()) iq.secret = s->get<bool>();
    out.push_back(std::move(iq));
  }
  return out;
}

// The tool named in an elicitation message: run tool "NAME".
std::string tool_in_message(const json::Value& params) {
  auto message = read::str(params, "message");
  if (!message) return {};
  static constexpr std::string_view kMarker = "run tool \"";
  auto start = message->find(kMarker);
  if (start == std::string::npos) return {};
  std::string_view rest = std::string_view(*message).substr(start + kMarker.size());
  auto quote = rest.find('"');
  auto again = rest.find(kMarker);
  // The name ends at the closing quote or at a second marker, whichever comes first; with neither,
  // the rest of the message is taken. `run tool "read_file"?` gives `read_file`.
  return std::string(rest.substr(0, std::min(quote, again)));
}

// Builds what the user is shown for a question request or an MCP elicitation; any method other
// than `item/tool/requestUserInput` is read as an elicitation. nullopt means the request cannot be
// shown, and the caller must still answer it.
std::optional<ia::InteractionRequest> interaction_of(const std::string& method, const json::Value& params) {
  ia::InteractionRequest r;
  if (method == "item/tool/requestUserInput") {
    const auto* questions = member(params, "questions");
    if (questions == nullptr || !questions->is_array()) return std::nullopt;
    auto qs = collect_questions(*questions, params);
    if (!qs) return std::nullopt;
    r.kind = ia::InteractionKind::questions;
    r.questions = std::move(*qs);
    // The first question's header titles the whole request. The empty check comes first because an
    // empty list is accepted and has no element 0.
    r.title = questions->empty() ? "Input requested" : read::str((*questions)[0], "header").value_or("Input requested");
    return r;
  }
  // A request without a mode counts as a form.
  auto mode = read::str(params, "mode").value_or("form");
  if (mode == "form" || mode == "openaiForm" || mode == "openai/form") {
    r.kind = ia::InteractionKind::form;
    if (const auto* schema = member(params, "requestedSchema")) r.schema = *schema;
  } else if (mode == "url") {
    r.kind = ia::InteractionKind::authorization;
    r.url = read::str(params, "url");
  } else {
    return std::nullopt;
  }
  r.title = read::str(params, "serverName").value_or("MCP server");
  r.message = read::str(params, "message");
  return r;
}

// Used for the immediate declines, which leave no entry in `approvals`. Answers given by the user
// go through `queue_approval_response`, which checks the result of the send.
void reply(Shared& sh, const codec::RequestId& id, json::Value result) {
  (void)sh.writer.send(codec::codex_codec.encode_response(id, std::move(result)));
}

// All three keys are present in every answer; a decline or cancel passes null as the content.
json::Value elicitation_answer(std::string_view action, json::Value content) {
  json::Value v = json::Value::object();
  v["action"] = action;
  v["content"] = std::move(content);
  v["_meta"] = nullptr;
  return v;
}

}  // namespace

// Works out the subject and the matching pending entry by method, then registers and announces
// them in one locked step at the end. Requests that cannot be shown are answered inside their
// branch and return early, so they never reach `approvals` or change the session state.
void handle_server_request(const SharedPtr& shp, const std::string& raw, const codec::RequestId& id,
                           const std::string& method, json::Value params) {
  Shared& sh = *shp;
  PendingApproval pending{PendingApproval::Kind::command, id, std::nullopt, false};
  ap::ApprovalSubject subject;
  if (method == "item/commandExecution/requestApproval" || method == "execCommandApproval") {
    ap::CommandSubject c;
    if (method == "execCommandApproval") {
      // This method sends the command as an array of arguments, and elements that are not strings
      // are skipped. The other one is read as a single text, which becomes the only element of
      // `argv`.
      if (const auto* cmd = member(params, "command"); cmd && cmd->is_array())
        for (const auto& a : *cmd)
          if (a.is_string()) c.argv.push_back(a.get<std::string>());
    } else {
      c.argv.push_back(text(params, "command"));
    }
    c.cwd = text(params, "cwd");
    subject = std::move(c);
  } else if (method == "item/fileChange/requestApproval" || method == "applyPatchApproval") {
    pending.kind = PendingApproval::Kind::file_change;
    std::vector<std::string> paths, diffs;
    if (method == "applyPatchApproval") {
      if (const auto* changes = member(params, "fileChanges"); changes && changes->is_object()) {
        for (const auto& [path, change] : changes->items()) {
          paths.push_back(path);
          if (auto d = read::str(change, "unified_diff")) diffs.push_back(*d);
        }
      }
    } else {
      // This request is matched by item id to an item recorded earlier, whose `changes` supply the
      // paths and diffs. If the item is not known, both lists stay empty and the approval is still
      // raised.
      auto item_id = text(params, "itemId");
      // The guard ends with this block. `m` is an ordinary mutex, so still holding it at the lock
      // further down would deadlock.
      std::lock_guard l(sh.m);
      if (auto found = sh.items.find(item_id); found != sh.items.end()) {
        if (const auto* changes = member(found->second, "changes"); changes && changes->is_array()) {
          for (const auto& c : *changes) paths.push_back(text(c, "path"));
          for (const auto& c : *changes) diffs.push_back(text(c, "diff"));
        }
      }
    }
    subject = ap::FileWriteSubject{joined(paths, ", "), {joined(diffs, "\n"), false}};
  } else if (method == "mcpServer/elicitation/request" &&
             read::str_at(params, "/_meta/codex_approval_kind") == "mcp_tool_call") {
    // Shares its method name with the general elicitations handled in the next branch, so this
    // narrower test has to come first; otherwise a tool approval would be shown as a form.
    pending.kind = PendingApproval::Kind::mcp_tool;
    auto server = text(params, "serverName");
    std::optional<std::string> tool;
    {
      std::lock_guard l(sh.m);
      // The tool name is first sought among the recorded items: an MCP call of the same server
      // that is still in progress.
      for (const auto& [item_id, item] : sh.items) {
        if (read::str(item, "type") == "mcpToolCall" && read::str(item, "server") == server &&
            read::str(item, "status") == "inProgress") {
          tool = text(item, "tool");
          break;
        }
      }
    }
    // The fallback yields an empty string rather than no value, so `*tool` below can be read in
    // either case. Server `fs` with tool `read` gives `mcp__fs__read`.
    if (!tool) tool = tool_in_message(params);
    const auto* input = read::at(params, "/_meta/tool_params");
    subject = ap::ToolSubject{"mcp__" + server + "__" + *tool, input ? *input : json::Value()};
  } else if (method == "mcpServer/elicitation/request" || method == "item/tool/requestUserInput") {
    const bool elicitation = method == "mcpServer/elicitation/request";
    auto request = interaction_of(method, params);
    if (!request) {
      log::warn(kTarget,
                "codex: malformed or unsupported interaction `" + method + "` (id " + id.display() + "), declining");
      if (elicitation) {
        // A decline has to fit the method being answered: an elicitation gets an action, a
        // question request gets an empty `answers` object.
        reply(sh, id, elicitation_answer("decline", nullptr));
      } else {
        json::Value v = json::Value::object();
        v["answers"] = json::Value::object();
        reply(sh, id, std::move(v));
      }
      sh.emit(ev::Notice{"warn", "codex: unsupported interaction `" + method + "` was declined"}, raw);
      return;
    }
    pending.kind = PendingApproval::Kind::interaction;
    // The pending entry keeps its own copy, against which the user's decision is validated later.
    // It must be taken before the next lines move the request into the subject.
    pending.interaction = *request;
    pending.elicitation = elicitation;
    subject = ap::InteractionSubject{std::move(*request)};
  } else {
    // An unknown method still gets a response, since the app-server would otherwise be left
    // waiting for one.
    log::warn(kTarget, "codex: unhandled server request `" + method + "` (id " + id.display() + "), declining");
    json::Value v = json::Value::object();
    v["decision"] = "decline";
    reply(sh, id, std::move(v));
    sh.emit(ev::Notice{"warn", "codex: unhandled server request `" + method + "` was auto-declined"}, raw);
    return;
  }
  // Held to the end, so an answer arriving from another task cannot look for the approval before
  // it is both stored and announced.
  std::lock_guard l(sh.m);
  std::string turn;
  // Codex names its own turn id, which is translated to ours. A missing or unknown id falls back
  // to the active turn, and without one the turn stays empty.
  if (auto native = read::str(params, "turnId"); native && sh.our_turn_id(*native)) turn = *sh.our_turn_id(*native);
  else if (sh.active_turn) turn = sh.active_turn->first;
  ap::ApprovalRequest request;
  request.id = ap::new_approval_id();
  request.session = sh.session_id;
  request.turn = turn;
  request.subject = std::move(subject);
  // Has to be read before `params` is moved into `extras` on the next line.
  request.reason = read::str(params, "reason");
  request.extras = std::move(params);
  // Stored under our own approval id, while the entry keeps the id of Codex's request for the
  // response. This comes before the emit, which moves `request` away along with its id.
  sh.approvals.insert_or_assign(request.id, std::move(pending));
  sh.emit(ev::ApprovalRequested{std::move(request)}, raw);
  // Several approvals can wait at once; only the first one changes the state and announces it.
  if (sh.state != SessionState::requires_action) {
    sh.state = SessionState::requires_action;
    sh.emit(ev::StateChanged{SessionState::requires_action}, raw);
  }
}

// Finds the pending entry, builds the response for its kind, sends it, then drops the entry and
// announces the outcome, all under one lock. A second answer to the same approval therefore finds
// nothing and gets `not_found`. An error on the way returns before the erase, so the approval
// stays pending and can be answered again.
Result<bool> queue_approval_response(const SharedPtr& shp, const std::string& approval_id,
                                     const ap::ApprovalDecision& decision) {
  Shared& sh = *shp;
  std::string line;
  bool interrupt = false;
  {
    std::lock_guard l(sh.m);
    auto found = sh.approvals.find(approval_id);
    if (found == sh.approvals.end())
      return Error(ErrorKind::not_found, "codex: no pending approval with id " + approval_id);
    // Refers into the map, so it must not be used once the entry is erased below.
    const PendingApproval& p = found->second;
    json::Value result;
    const bool cancel = std::holds_alternative<ap::CancelTurn>(decision);
    const bool allow = std::holds_alternative<ap::Allow>(decision);
    switch (p.kind) {
      // These two kinds leave `interrupt` false even for a cancel; the decision is expressed in
      // the mapped result alone.
      case PendingApproval::Kind::command: result = map::command_execution_decision(decision); break;
      case PendingApproval::Kind::file_change: result = map::file_change_decision(decision); break;
      case PendingApproval::Kind::interaction: {
        // `interaction` is set whenever the kind is `interaction`, so it can be dereferenced here.
        // An invalid decision is refused before anything is sent.
        if (auto v = p.interaction->validate_decision(decision); !v.ok()) return std::move(v).error();
        if (p.elicitation) {
          if (allow) {
            auto response = p.interaction->response(decision);
            if (!response.ok()) return std::move(response).error();
            result = elicitation_answer("accept", json::to_tree(response.value()));
          } else {
            result = elicitation_answer(cancel ? "cancel" : "decline", nullptr);
          }
        } else {
          json::Value answers = json::Value::object();
          // A denial or a cancel leaves `answers` empty, the same response that a malformed
          // question request gets.
          if (allow) {
            auto response = p.interaction->response(decision);
            if (!response.ok()) return std::move(response).error();
            for (const auto& [qid, answer] : response.value().answers) {
              json::Value list = json::Value::array();
              for (const auto& s : answer.selected) list.push_back(s);
              // Typed text follows the selected options and is dropped when blank, but otherwise
              // sent untrimmed: option `A` plus the text ` b ` gives `["A", " b "]` for that
              // question.
              if (answer.text && !text::trim(*answer.text).empty()) list.push_back(*answer.text);
              json::Value entry = json::Value::object();
              entry["answers"] = std::move(list);
              answers[qid] = std::move(entry);
            }
          }
          result = json::Value::object();
          result["answers"] = std::move(answers);
        }
        interrupt = cancel;
        break;
      }
      case PendingApproval::Kind::mcp_tool:
        // Approving a tool call has no form values to return, so the content is an empty object
        // rather than null.
        if (allow) result = elicitation_answer("accept", json::Value::object());
        else result = elicitation_answer(cancel ? "cancel" : "decline", nullptr);
        interrupt = cancel;
        break;
    }
    line = codec::codex_codec.encode_response(p.request_id, std::move(result));
    // The send comes before the erase: if the writer is closed, the caller gets an error and the
    // approval is not lost.
    if (!sh.writer.send(line)) return Error(ErrorKind::no_live_process, std::string(kWriterClosed));
    sh.approvals.erase(found);
    // The event carries the response line just sent as its raw frame.
    sh.emit(ev::ApprovalResolved{approval_id, ap::decision_summary(decision)}, line);
  }
  return interrupt;
}

// Drops the approval that belongs to a request id of Codex's and returns our id for it, or nullopt
// when none is pending. The map is keyed by our ids, so this searches entry by entry. It takes no
// lock and emits nothing: the caller must hold `m` and announce the result itself.
std::optional<std::string> resolve_native_request(Shared& sh, const codec::RequestId& id) {
  for (auto it = sh.approvals.begin(); it != sh.approvals.end(); ++it) {
    if (it->second.request_id == id) {
      // Copied first, because erasing the entry destroys the key along with it.
      std::string approval = it->first;
      sh.approvals.erase(it);
      return approval;
    }
  }
  return std::nullopt;
}

}  // namespace qz::adapters::agents::codex::adapter
