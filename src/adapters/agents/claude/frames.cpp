// Everything the child says: the one dispatcher and the handlers of each frame kind.

#include <algorithm>

#include "adapters/agents/claude/diff.hpp"
#include "adapters/agents/claude/goal.hpp"
#include "adapters/agents/claude/permissions.hpp"
#include "adapters/agents/claude/shared.hpp"
#include "adapters/agents/claude/usage_map.hpp"
#include "adapters/harness.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::claude::adapter {

namespace ev = protocol::events;
namespace it = protocol::items;
namespace ap = protocol::approvals;
namespace ix = protocol::interactions;
using protocol::ids::SessionState;

namespace {

using control::member;

// Missing and wrongly typed members look the same to callers. Comparing the result with a literal
// is safe for both: an absent `status` is simply unequal to "completed".
std::optional<std::string> str(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The value may be stored signed or unsigned, so both are read. A negative number or a fraction
// such as 1.5 counts as no index.
std::optional<std::uint64_t> index_of(const json::Value& v) {
  const json::Value* m = member(v, "index");
  if (m == nullptr || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  auto i = m->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::string new_item_id() { return "i-" + uuid_v4(); }

// "2s", or "20ms" for a wait that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void reply(const SharedPtr& sh, const std::string& request_id, json::Value answer) {
  // A closed input drops the answer: the child is gone anyway.
  (void)sh->write(control::encode_control_response_success(request_id, std::move(answer)));
}

// ---- system frames ---------------------------------------------------------------------------------------

void report_mcp_startup(const SharedPtr& sh, const json::Value& frame, const std::string& raw) {
  std::vector<std::string> names;
  {
    // Init frames come with each turn, so the flag limits the report to the first one that arrives
    // while servers are expected. With none expected the flag stays unset.
    if (sh->mcp.reported || sh->mcp.expected.empty()) return;
    sh->mcp.reported = true;
    names = sh->mcp.expected;
  }
  const json::Value* servers = member(frame, "mcp_servers");
  for (const auto& name : names) {
    // This text stands when the list is missing, the server is not in it, or its entry has no
    // status. Only it and "failed" raise a notice; any other status is just logged.
    std::string status = "not listed";
    if (servers != nullptr && servers->is_array()) {
      for (const auto& s : *servers) {
        if (str(s, "name") == name) {
          status = str(s, "status").value_or("not listed");
          break;
        }
      }
    }
    log::info(kTarget, "claude: gateway MCP server `" + name + "` is " + status);
    if (status == "failed" || status == "not listed")
      sh->emit(ev::Notice{"warn", "The `" + name + "` MCP server didn't start (" + status +
                                      "); its tools aren't available in this chat."},
               raw);
  }
}

// A system frame's permission mode: each turn's init frame carries it, and a status frame tells a change at
// once (an answer that switched it, a plan approved).
void note_permission_mode(const SharedPtr& sh, const json::Value& frame, const std::string& raw) {
  if (auto mode = str(frame, "permissionMode")) follow_permission_mode(sh, *mode, raw);
}

void handle_init(const SharedPtr& sh, const json::Value& frame, const std::string& raw) {
  note_permission_mode(sh, frame, raw);
  if (auto m = str(frame, "model"); m && !m->empty()) {
    std::optional<std::string> changed;
    {
      auto& ms = sh->models;
      // The reported model is compared in its catalog form, and only once the catalog has rows.
      // Until then the stored model stays as it is and no event goes out.
      std::string v = catalog_value_for(ms.rows, ms.model, *m);
      if (!ms.rows.empty() && ms.model != v) {
        ensure_row(ms.rows, v);
        ms.model = v;
        changed = v;
      }
    }
    if (changed) sh->emit(ev::SessionModel{*changed}, raw);
  }
  report_mcp_startup(sh, frame, raw);
  if (const json::Value* list = member(frame, "slash_commands"); list != nullptr && list->is_array()) {
    std::vector<protocol::session::SlashCommand> commands;
    for (const auto& e : *list) {
      if (!e.is_string() || e.get_ref<const std::string&>().empty()) continue;
      const auto& t = e.get_ref<const std::string&>();
      // The `min` covers a name made of slashes only: `find_first_not_of` then returns npos, and
      // `substr` would throw for a start past the end. "/compact" becomes "compact" and "//"
      // becomes an empty name.
      commands.push_back({t.substr(std::min(t.find_first_not_of('/'), t.size())), "", std::nullopt});
    }
    if (commands.empty()) return;
    {
      // This list has names but no descriptions, so it only fills an empty list and does not
      // replace one already stored.
      if (!sh->commands.empty()) return;
      sh->commands = commands;
    }
    sh->emit(ev::SessionCommands{std::move(commands)}, raw);
  }
}

void handle_status(const SharedPtr& sh, const json::Value& frame, const std::string& raw) {
  note_permission_mode(sh, frame, raw);
  // Other system frames reach this handler too. They may carry a permission mode, which is noted
  // above, but only "requesting" says that the model is being asked again.
  if (str(frame, "status") != "requesting") return;
  auto& t = sh->turns;
  if (!t.active) {
    // Stays set until the next result frame clears it. Meanwhile `handle_background_tasks` does
    // not release a held turn, because the CLI is still working on it.
    t.own_turn = true;
    // The CLI asks the model again with no prompt of ours (a background agent's report woke it). A turn held
    // for that agent goes on; else the wake-up is a turn of its own, which the chat records as any other.
    if (!t.held) {
      // Only this case makes a turn active. When a turn is held, `active` stays empty, and
      // `handle_result_frame` takes its branch for a result without an active turn.
      std::string turn = "t-" + uuid_v4();
      t.active = turn;
      sh->emit(ev::TurnStarted{turn}, raw);
    }
  }
  set_state(sh, SessionState::running);
}

void handle_background_tasks(const SharedPtr& sh, const json::Value& frame) {
  std::unordered_set<std::string> agents;
  std::uint64_t count = 0;
  if (const json::Value* tasks = member(frame, "tasks"); tasks != nullptr && tasks->is_array()) {
    // The count covers the whole list, while the set takes only tasks with an id and a type ending
    // in "agent". A list with one "sub_agent" and one "shell" task gives a count of 2 and a set of
    // one.
    count = tasks->size();
    for (const auto& t : *tasks) {
      auto type = str(t, "task_type");
      auto id = str(t, "task_id");
      if (type && id && type->size() >= 5 && type->compare(type->size() - 5, 5, "agent") == 0) agents.insert(*id);
    }
  }
  std::optional<std::string> release;
  {
    auto& t = sh->turns;
    // The frame is taken as the full current list, so it replaces the old set rather than adding
    // to it. A frame without `tasks` empties it.
    t.background = std::move(agents);
    t.background_tasks = count;
    // The held turn may end only when no agent is left, the CLI is not in a turn of its own and no
    // compaction runs. If a turn of its own is under way, the result of that turn ends the held
    // one instead.
    if (t.held && t.background.empty() && !t.own_turn && !t.compacting) release = t.held->turn;
  }
  if (release) spawn_release_if_quiet(sh, *release);
}

void handle_rate_limit(const SharedPtr& sh, const json::Value& frame, const std::string& raw) {
  const json::Value* info = member(frame, "rate_limit_info");
  if (info == nullptr) return;
  // Replaced by each frame with limit info, so the latest one counts. `handle_result_frame` uses
  // it as the error code of a failed turn whose text names no limit.
  sh->limits.rejected = map::rejected_limit(*info);
  ev::UsageInfo copy;
  {
    // The frame is merged into the chat's running usage, and a copy goes out so that the stored
    // one remains the base for later merges.
    map::merge_rate_limits(sh->usage, *info);
    copy = sh->usage;
  }
  sh->emit(ev::SessionUsage{std::move(copy)}, raw);
}

void handle_control_response(const SharedPtr& sh, control::Frame& f) {
  auto waiter = sh->pending.take(f.request_id);
  // An answer nobody waits for is logged and dropped. Otherwise the waiter gets the outcome whole:
  // on failure the body is null and the error text is set, as `classify` filled them.
  if (!waiter) {
    log::debug(kTarget, "claude: control_response for unknown/already-handled request " + f.request_id);
    return;
  }
  waiter->send(ControlAnswer{f.success, std::move(f.body), std::move(f.error)});
}

// ---- streamed content ------------------------------------------------------------------------------------

// A sub-agent's own messages: its work reaches the transcript as the result of the tool that started it.
bool from_sub_agent(const json::Value& frame) {
  const json::Value* parent = member(frame, "parent_tool_use_id");
  return parent != nullptr && parent->is_string();
}

void handle_stream_event(const SharedPtr& sh, const json::Value& frame, const std::string& raw) {
  if (sh->turns.active_is_hidden() || from_sub_agent(frame)) return;
  const json::Value* e = member(frame, "event");
  if (e == nullptr) return;
  auto type = str(*e, "type");
  if (!type) return;
  if (*type == "message_start") {
    std::string id;
    if (const json::Value* m = member(*e, "message")) id = str(*m, "id").value_or("");
    std::string turn = sh->active_turn_id();
    // The turn id is fixed here, so later blocks of this message stay with the turn it began in. A
    // message still open is replaced, and the last field starts the count of finished blocks at 0.
    sh->open_message = OpenMessage{std::move(id), std::move(turn), {}, 0};
  } else if (*type == "content_block_start") {
    auto index = index_of(*e);
    const json::Value* block = member(*e, "content_block");
    if (!index || block == nullptr) return;
    const std::string kind = str(*block, "type").value_or("");
    std::string item = new_item_id();
    std::string turn;
    {
      if (!sh->open_message) return;
      // The id is recorded for a block of any kind, though only text and thinking are announced
      // here. `emit_block_completed` picks it up by index, which ties the start, the deltas and
      // the completed item together; a tool call is announced there, once its input is whole.
      sh->open_message->items[*index] = item;
      turn = sh->open_message->turn;
    }
    if (kind == "text") sh->emit(ev::ItemStarted{item, turn, it::AgentMessage{}}, raw);
    else if (kind == "thinking") sh->emit(ev::ItemStarted{item, turn, it::Reasoning{"", std::nullopt}}, raw);
  } else if (*type == "content_block_delta") {
    auto index = index_of(*e);
    const json::Value* delta = member(*e, "delta");
    if (!index || delta == nullptr) return;
    auto dtype = str(*delta, "type").value_or("");
    std::optional<std::string> text;
    if (dtype == "thinking_delta") text = str(*delta, "thinking");
    else if (dtype == "text_delta") text = str(*delta, "text");
    // Deltas of other types, such as pieces of a tool's input, give no text and are passed over.
    if (!text) return;
    std::optional<std::string> item;
    {
      if (sh->open_message) {
        auto i = sh->open_message->items.find(*index);
        if (i != sh->open_message->items.end()) item = i->second;
      }
    }
    // A delta whose block start was not seen has no item to belong to and is dropped.
    if (item) sh->emit(ev::ItemDelta{*item, it::TextDelta{std::move(*text)}}, raw);
  } else if (*type == "message_stop") {
    // From here on an assistant frame with this message's id no longer finds its items, so its
    // blocks get new ids.
    sh->open_message.reset();
  }
}

// Content may be a plain string or a list of parts. Parts without text are skipped and the rest
// joined by newlines: text "a", an image, text "b" gives "a\nb". Missing content gives an empty
// string.
std::string result_text(const json::Value& block) {
  const json::Value* c = member(block, "content");
  if (c == nullptr) return {};
  if (c->is_string()) return c->get<std::string>();
  if (!c->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& e : *c) {
    auto t = str(e, "text");
    if (!t) continue;
    if (!first) out += "\n";
    out += *t;
    first = false;
  }
  return out;
}

bool is_file_tool(std::string_view n) { return n == "Edit" || n == "Write" || n == "MultiEdit" || n == "NotebookEdit"; }

// The best diff known for a finished file tool: against the file as the CLI found it when it says so,
// else the one placed in the file when the call started, else the raw edit.
std::string completed_diff(const PendingTool& p, const json::Value* tool_use_result) {
  if (tool_use_result != nullptr) {
    if (auto original = str(*tool_use_result, "originalFile")) {
      std::string d = map::file_change_diff(p.name, p.input, *original);
      if (!d.empty()) return d;
    }
  }
  if (!p.diff.empty()) return p.diff;
  // With no file text to place the change in, a Write shows its content as added lines, and an
  // Edit shows its old and new strings without line numbers.
  return map::file_change_diff(p.name, p.input, std::nullopt);
}

// Tool calls the user answered are marked settled: the result's list of denials names them too.
void note_user_decisions(const SharedPtr& sh, const json::Value& frame) {
  const json::Value* meta = member(frame, "tool_result_meta");
  if (meta == nullptr || !meta->is_array()) return;
  for (const auto& m : *meta) {
    auto id = str(m, "id");
    const json::Value* decision = member(m, "permission_decision");
    if (!id || decision == nullptr) continue;
    // Tests for a prefix, so any source that begins with "user" counts. `handle_result_frame`
    // reads the set to tell these denials from the CLI's own.
    if (str(*decision, "source").value_or("").rfind("user", 0) == 0) sh->turns.settled_tool_uses.insert(*id);
  }
}

it::ToolPresentation failure() {
  it::ToolPresentation p;
  p.failed = true;
  return p;
}

void handle_user(const SharedPtr& sh, const json::Value& frame, const std::string& raw) {
  const json::Value* message = member(frame, "message");
  if (message == nullptr) return;
  const json::Value* content = member(*message, "content");
  if (content == nullptr || !content->is_array() || content->empty()) return;
  const json::Value* tur = member(frame, "tool_use_result");
  // This member belongs to the frame, not to a block, so it applies to each tool result found in
  // the frame.
  const bool async_launch = tur != nullptr && str(*tur, "status") == "async_launched";
  note_user_decisions(sh, frame);
  for (const auto& b : *content) {
    if (str(b, "type") != "tool_result") continue;
    auto id = str(b, "tool_use_id");
    if (!id) continue;
    std::optional<PendingTool> p;
    {
      auto i = sh->tools.find(*id);
      if (i == sh->tools.end()) continue;
      // Taken out of the map before the item is completed, so a second result for the same call
      // finds nothing and is ignored.
      p = std::move(i->second);
      sh->tools.erase(i);
    }
    if (async_launch && map::tool_kind(p->name) == it::ToolKind::task) {
      // The result of a background launch only says that the task started. The entry goes back
      // under the same id, with its item id and order, and `handle_task_notification` completes it
      // later.
      sh->tools[*id] = std::move(*p);
      continue;
    }
    const json::Value* err = member(b, "is_error");
    const bool is_error = err != nullptr && err->is_boolean() && err->get<bool>();
    std::string output = result_text(b);
    it::ItemPayload payload;
    if (p->name == "Bash") {
      // The block only says whether the command failed, so the exit code is 1 or 0 accordingly,
      // not the command's own.
      payload = it::CommandExec{str(p->input, "command").value_or(""), p->cwd, std::move(output), is_error ? 1 : 0};
    } else if (is_file_tool(p->name)) {
      std::string path = map::file_change_path(p->name, p->input);
      payload = it::FileChange{path, paths::one(path), it::UnifiedDiff{completed_diff(*p, tur), false}, !is_error};
    } else {
      it::ToolCall call{p->name, p->input, std::move(output), map::tool_kind(p->name), std::nullopt};
      if (is_error) call.presentation = failure();
      payload = std::move(call);
    }
    sh->emit(ev::ItemCompleted{p->item_id, std::move(payload)}, raw);
  }
}

}  // namespace

void follow_permission_mode(const SharedPtr& sh, const std::string& mode, std::string_view raw) {
  if (mode.empty() || sh->permission_mode == mode) return;
  // The first mode seen is recorded without a notice. With none stored, "default" is silent; a
  // later "plan" is announced. The same mode again stops at the check above.
  const bool changed = sh->permission_mode.has_value();
  sh->permission_mode = mode;
  if (sh->modes) sh->modes->store(sh->native_id, mode);
  if (changed) sh->emit(ev::Notice{"info", "permission mode is now " + mode}, raw);
}

// Closes tool calls that will get no result, as failures: a Bash call gets exit code 1 and empty
// output, a file tool is marked as not applied, other tools carry the failed mark. The order comes
// from the number given in `emit_block_completed`.
void fail_open_tools(Shared& sh) {
  // In the order they started, so the transcript closes them as it opened them.
  std::vector<std::pair<std::string, PendingTool>> open(std::make_move_iterator(sh.tools.begin()),
                                                        std::make_move_iterator(sh.tools.end()));
  // The entries were moved from, so the map is emptied before any event goes out; what is left in
  // it must not be read.
  sh.tools.clear();
  std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  for (auto& [use_id, p] : open) {
    it::ItemPayload payload;
    if (p.name == "Bash") {
      payload = it::CommandExec{str(p.input, "command").value_or(""), p.cwd, "", 1};
    } else if (is_file_tool(p.name)) {
      std::string path = map::file_change_path(p.name, p.input);
      payload = it::FileChange{path, paths::one(path), it::UnifiedDiff{completed_diff(p, nullptr), false}, false};
    } else {
      payload = it::ToolCall{p.name, p.input, "", map::tool_kind(p.name), failure()};
    }
    sh.emit(ev::ItemCompleted{p.item_id, std::move(payload)});
  }
}

namespace {

// Ends a task that `handle_user` put back after its background launch, with the summary as output.
// A notification without a tool id, or for a call that is no longer open, changes nothing.
void handle_task_notification(const SharedPtr& sh, const json::Value& frame, const std::string& raw) {
  auto id = str(frame, "tool_use_id");
  if (!id) return;
  std::optional<PendingTool> p;
  {
    auto i = sh->tools.find(*id);
    if (i == sh->tools.end()) return;
    p = std::move(i->second);
    sh->tools.erase(i);
  }
  it::ToolCall call{p->name, p->input, str(frame, "summary").value_or(""), map::tool_kind(p->name), std::nullopt};
  // A missing status counts as a failure as well.
  if (str(frame, "status") != "completed") call.presentation = failure();
  sh->emit(ev::ItemCompleted{p->item_id, std::move(call)}, raw);
}

// ---- assistant frames --------------------------------------------------------------------------------------

void emit_block_completed(const SharedPtr& sh, std::uint64_t index, const json::Value& block,
                          std::optional<std::string> item, const json::Value* ingest, const std::string& raw,
                          const std::string& turn, bool error) {
  auto type = str(block, "type");
  if (!type) return;
  if (*type == "text" || *type == "thinking") {
    // A streamed block keeps the id under which its start and deltas went out. One that was not
    // streamed gets a new id and appears directly as completed, with no start event.
    std::string id = item ? *item : new_item_id() + "-" + std::to_string(index);
    if (*type == "text") {
      std::string text = str(block, "text").value_or("");
      // The text of a frame marked with an error is shown as an error item rather than as
      // something the agent said.
      if (error) sh->emit(ev::ItemCompleted{id, it::ErrorItem{std::move(text), true}}, raw);
      else sh->emit(ev::ItemCompleted{id, it::AgentMessage{{it::TextBlock{std::move(text)}}}}, raw);
    } else {
      sh->emit(ev::ItemCompleted{id, it::Reasoning{str(block, "thinking").value_or(""), std::nullopt}}, raw);
    }
    return;
  }
  if (*type != "tool_use") return;
  auto use_id = str(block, "id");
  // Without an id no later result could be matched to the call, so it is not recorded.
  if (!use_id) return;
  std::string name = str(block, "name").value_or("");
  const json::Value* in = member(block, "input");
  json::Value input = in != nullptr ? *in : json::Value();
  std::string id = item ? *item : new_item_id();
  std::string cwd = sh->cwd.string();
  if (ingest != nullptr) {
    // The context is keyed by tool-use id and may name the directory a call ran in. A missing or
    // blank entry leaves the session's directory.
    if (const json::Value* entry = member(*ingest, use_id->c_str())) {
      auto c = str(*entry, "cwd");
      if (c && !trim(*c).empty()) cwd = *c;
    }
  }
  it::ItemPayload payload;
  std::string diff;
  if (name == "Bash") {
    payload = it::CommandExec{str(input, "command").value_or(""), cwd, "", std::nullopt};
  } else if (is_file_tool(name)) {
    std::string path = map::file_change_path(name, input);
    auto existing = map::read_existing_content(sh->cwd, name, input);
    // The diff is worked out now because the old text is gone once the tool has changed the file.
    // It stays empty when the file can't be read, and `completed_diff` then falls back to the raw
    // edit.
    if (existing) diff = map::file_change_diff(name, input, existing);
    payload = it::FileChange{path, paths::one(path),
                             it::UnifiedDiff{existing ? diff : map::file_change_diff(name, input, std::nullopt), false},
                             false};
  } else {
    payload = it::ToolCall{name, input, "", map::tool_kind(name), std::nullopt};
  }
  { sh->tools[*use_id] = PendingTool{id, name, cwd, std::move(input), std::move(diff), sh->next_tool_order++}; }
  // The call is already in `tools` when its start is announced, so whatever completes it next can
  // find the item id.
  sh->emit(ev::ItemStarted{id, turn, std::move(payload)}, raw);
}

// ---- control requests from the child ------------------------------------------------------------------------

std::optional<std::vector<ix::InteractionQuestion>> parse_questions(const json::Value& list) {
  std::vector<ix::InteractionQuestion> out;
  for (const auto& e : list) {
    auto q = str(e, "question");
    // One entry without a question text voids the whole list. `handle_control_request` then opens
    // an ordinary tool approval, so the request still gets in front of the user.
    if (!q) return std::nullopt;
    ix::InteractionQuestion question;
    question.id = *q;
    question.prompt = *q;
    if (const json::Value* opts = member(e, "options"); opts != nullptr && opts->is_array()) {
      for (const auto& o : *opts) {
        auto label = str(o, "label");
        // An option without a label is left out, but the question itself stays.
        if (!label) continue;
        question.options.push_back({*label, *label, str(o, "description")});
      }
    }
    const json::Value* multi = member(e, "multiSelect");
    question.multiple = multi != nullptr && multi->is_boolean() && multi->get<bool>();
    question.allow_custom = true;
    question.required = true;
    question.secret = false;
    out.push_back(std::move(question));
  }
  return out;
}

void open_approval(const SharedPtr& sh, const std::string& request_id, const json::Value& body,
                   std::optional<ix::InteractionRequest> interaction, InteractionOrigin origin, const std::string& turn,
                   const std::string& raw) {
  ap::ApprovalSubject subject;
  if (interaction) {
    // Copied, not moved, because the pending entry below needs the interaction as well.
    subject = ap::InteractionSubject{*interaction};
  } else {
    std::string name = str(body, "tool_name").value_or("");
    const json::Value* in = member(body, "input");
    json::Value input = in != nullptr ? *in : json::Value();
    if (name == "Bash") {
      subject = ap::CommandSubject{{str(input, "command").value_or("")}, sh->cwd.string()};
    } else if (is_file_tool(name)) {
      // The tool is still waiting for permission, so the file holds the text the change would
      // apply to and the diff can show real line numbers.
      auto existing = map::read_existing_content(sh->cwd, name, input);
      subject = ap::FileWriteSubject{map::file_change_path(name, input),
                                     it::UnifiedDiff{map::file_change_diff(name, input, existing), false}};
    } else {
      subject = ap::ToolSubject{std::move(name), std::move(input)};
    }
  }
  std::vector<ap::RuleSuggestion> suggestions;
  if (const json::Value* s = member(body, "permission_suggestions"); s != nullptr && s->is_array())
    for (const auto& e : *s) suggestions.push_back(map::map_suggestion(e));
  // Clients see this new id, while the CLI's own request id is kept in the pending entry. The
  // answer to the CLI needs that one, and a cancel frame names only that one.
  std::string id = ap::new_approval_id();
  { sh->approvals[id] = PendingApproval{request_id, std::move(interaction), origin, body}; }
  ap::ApprovalRequest req{
      id, sh->session_id, turn, std::move(subject), str(body, "decision_reason"), std::move(suggestions), body};
  // Sent after the entry is stored, so an answer to this event finds its approval.
  sh->emit(ev::ApprovalRequested{std::move(req)}, raw);
  set_state(sh, SessionState::requires_action);
}

void handle_control_request(const SharedPtr& sh, const std::string& request_id, const json::Value& body,
                            const std::string& raw) {
  std::string turn = sh->active_turn_id();
  std::string subtype = str(body, "subtype").value_or("");
  if (subtype == "request_user_dialog") {
    // Dialogs are not passed on to the user: the CLI is told at once that this one was cancelled,
    // and no approval is opened.
    reply(sh, request_id, json::Value::object({{"behavior", "cancelled"}}));
    return;
  }
  if (subtype == "elicitation") {
    std::string mode = str(body, "mode").value_or("form");
    std::string title = "MCP server";
    // The first key present decides, even if its value is no string, in which case the default
    // title stays. With no `title` and a `display_name` of "Files", the title is "Files".
    for (const char* key : {"title", "display_name", "mcp_server_name"}) {
      if (const json::Value* m = member(body, key)) {
        if (m->is_string()) title = m->get<std::string>();
        break;
      }
    }
    ix::InteractionRequest req;
    req.title = std::move(title);
    req.message = str(body, "message");
    if (mode == "url") {
      req.kind = ix::InteractionKind::authorization;
      req.url = str(body, "url");
    } else if (mode == "form") {
      req.kind = ix::InteractionKind::form;
      if (const json::Value* s = member(body, "requested_schema")) req.schema = *s;
    } else {
      log::warn(kTarget, "claude: malformed or unsupported elicitation (id " + request_id + "), declining");
      // An elicitation is answered with an `action`, unlike tool requests, whose answers carry a
      // `behavior`.
      reply(sh, request_id, json::Value::object({{"action", "decline"}}));
      sh->emit(ev::Notice{"warn", "claude: unsupported elicitation was declined"}, raw);
      return;
    }
    open_approval(sh, request_id, body, std::move(req), InteractionOrigin::form, turn, raw);
    return;
  }
  if (subtype == "can_use_tool") {
    std::optional<ix::InteractionRequest> interaction;
    InteractionOrigin origin = InteractionOrigin::question;
    auto tool = str(body, "tool_name");
    const json::Value* input = member(body, "input");
    // A request without a tool name or input, or with questions that can't be read, leaves the
    // interaction empty and becomes an approval of the tool call itself.
    if (tool && input != nullptr) {
      if (*tool == "ExitPlanMode") {
        ix::InteractionRequest req;
        req.kind = ix::InteractionKind::plan;
        req.title = "Approve plan";
        req.message = str(*input, "plan");
        // The plan normally comes with the tool's input; the request's description stands in when
        // it does not.
        if (!req.message) req.message = str(body, "description");
        interaction = std::move(req);
        origin = InteractionOrigin::plan;
      } else if (*tool == "AskUserQuestion") {
        const json::Value* qs = member(*input, "questions");
        if (qs != nullptr && qs->is_array()) {
          if (auto questions = parse_questions(*qs)) {
            ix::InteractionRequest req;
            req.kind = ix::InteractionKind::questions;
            // The emptiness check comes first because indexing an empty constant array is
            // undefined.
            req.title = !qs->empty() ? str((*qs)[0], "header").value_or("Questions") : "Questions";
            req.questions = std::move(*questions);
            interaction = std::move(req);
          }
        }
      }
    }
    open_approval(sh, request_id, body, std::move(interaction), origin, turn, raw);
    return;
  }
  log::warn(kTarget, "claude: unhandled control_request `" + subtype + "` (id " + request_id + "), declining");
  // A request of an unknown kind still gets an answer, so the CLI is not left with an open
  // request.
  json::Value deny = json::Value::object();
  deny["behavior"] = "deny";
  deny["message"] = "unsupported control_request";
  reply(sh, request_id, std::move(deny));
}

void handle_control_cancel(const SharedPtr& sh, const std::string& request_id, const std::string& raw) {
  std::optional<std::string> removed;
  {
    // Approvals are keyed by the id clients see, so the CLI's request id has to be searched for.
    for (auto i = sh->approvals.begin(); i != sh->approvals.end(); ++i) {
      if (i->second.request_id == request_id) {
        removed = i->first;
        // Must run before the erase, since it reads the request stored in the entry.
        settle_tool_use(sh->turns, i->second.request);
        sh->approvals.erase(i);
        break;
      }
    }
  }
  // The request may have been answered already; then there is nothing to withdraw and no event
  // goes out.
  if (!removed) return;
  sh->emit(ev::ApprovalResolved{*removed, "withdrawn by native client"}, raw);
  running_again_if_unblocked(sh);
}

}  // namespace

// ---- assistant and result --------------------------------------------------------------------------------------

void handle_assistant_frame(const SharedPtr& sh, json::Value frame, const std::string& raw) {
  if (!frame.is_object() || from_sub_agent(frame)) return;
  auto error = str(frame, "error");
  if (error == "authentication_failed") {
    auto& t = sh->turns;
    if (t.active && t.can_retry_auth(*t.active)) {
      // The failure is not shown yet. `handle_result_frame` decides whether the turn is sent
      // again, which discards this frame, or whether the frame is shown after all, so it is kept
      // together with its raw text.
      t.auth_retry = AuthRetry{*t.active, std::move(frame), raw};
      return;
    }
  }
  const json::Value* message = member(frame, "message");
  if (message == nullptr) return;
  const json::Value* content = member(*message, "content");
  if (content == nullptr || !content->is_array()) return;
  std::string message_id = str(*message, "id").value_or("");
  // Remembered until the turn's result, where it marks the failure as a rate limit if nothing more
  // exact is known.
  if (error == "rate_limit") { sh->limits.rate_limit_error = true; }
  const bool is_error = error && !error->empty();
  if (const json::Value* lc = member(frame, "local_command_run"); lc != nullptr && str(*lc, "command") == "goal") {
    std::string joined;
    bool first = true;
    for (const auto& b : *content) {
      auto t = str(b, "text");
      if (!t) continue;
      if (!first) joined += "\n";
      joined += *t;
      first = false;
    }
    // Output that can't be read as a goal report leaves the goal as it was. A report without a
    // goal in it clears the goal, and the event then carries none.
    if (auto report = map::parse_goal_command_output(joined)) {
      std::optional<protocol::session::GoalInfo> goal;
      if (auto* g = std::get_if<protocol::session::GoalInfo>(&*report)) goal = *g;
      sh->turns.goal_active = goal.has_value();
      sh->emit(ev::SessionGoal{std::move(goal)}, raw);
    }
    // The goal report was all that a hidden turn was run for, so its text stays out of the
    // transcript. A visible goal command goes on and shows its output.
    if (sh->turns.active_is_hidden()) return;
  }
  const json::Value* ingest = member(frame, "wire_ingest_context");
  {
    if (sh->open_message && sh->open_message->id == message_id) {
      auto& om = *sh->open_message;
      for (const auto& b : *content) {
        std::optional<std::string> item;
        // One message may arrive over several frames, so the count of its blocks runs on between
        // them. If the first frame holds block 0 and the second one more, that one is looked up as
        // index 1, matching the index in the stream events.
        if (auto i = om.items.find(om.next_index); i != om.items.end()) item = i->second;
        emit_block_completed(sh, om.next_index, b, std::move(item), ingest, raw, om.turn, is_error);
        ++om.next_index;
      }
      return;
    }
  }
  // Without a matching open message the blocks get new item ids and an empty turn id.
  std::uint64_t i = 0;
  for (const auto& b : *content) emit_block_completed(sh, i++, b, std::nullopt, ingest, raw, "", is_error);
}

namespace {

std::optional<std::uint64_t> non_negative(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  auto i = m->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

}  // namespace

void handle_result_frame(const SharedPtr& sh, json::Value frame, const std::string& raw) {
  const json::Value empty = json::Value::object();
  const json::Value& f = frame.is_object() ? frame : empty;
  const json::Value* err = member(f, "is_error");
  const bool is_error = err != nullptr && err->is_boolean() && err->get<bool>();
  const auto queued_count = non_negative(f, "queued_turn_count");
  // A turn ended by an interrupt: the CLI's aborted forms only. A turn that fails on its own while our
  // interrupt is in flight keeps its own failure text; neither is sent again.
  const bool interrupt_asked = sh->turns.interrupted && sh->turns.interrupted == sh->turns.active;
  // When present, the reason decides alone, and anything that starts with "aborted" counts.
  // Without it, the result must be an execution error and our own interrupt must have been asked
  // for the active turn.
  const auto terminal_reason = str(f, "terminal_reason");
  const bool aborted = is_error && (terminal_reason ? terminal_reason->rfind("aborted", 0) == 0
                                                    : interrupt_asked && str(f, "subtype") == "error_during_execution");
  // Wider than `aborted`: it also covers a turn that failed by itself while an interrupt was
  // pending. It only prevents a resend; the failure text depends on `aborted`.
  const bool interrupted = is_error && (aborted || interrupt_asked);

  // A turn held back for failing authentication before it reached the API is sent once more.
  std::optional<AuthRetry> held_failure;
  {
    auto& t = sh->turns;
    held_failure = std::exchange(t.auth_retry, std::nullopt);
    if (held_failure) {
      // A resend needs a real failure, no interrupt, no turn that the CLI still has queued behind
      // this one, and the same turn still active.
      const bool retry = is_error && !interrupted && !(queued_count && *queued_count > 0) &&
                         t.active == held_failure->turn && t.can_retry_auth(held_failure->turn);
      // Recorded whether or not the turn is resent, and before the held frame passes through
      // `handle_assistant_frame` again below.
      t.auth_retried = held_failure->turn;
      if (retry) {
        std::string uuid = uuid_v4();
        // The resent prompt gets a new uuid, and the turn's entry must follow it, because later
        // results name prompts by uuid.
        t.uuids[held_failure->turn] = uuid;
        t.resend = control::encode_user_message(uuid, t.contents[held_failure->turn]);
        log::warn(kTarget, "claude: turn " + held_failure->turn +
                               " failed with authentication_failed before reaching the API; sending it again in " +
                               duration_text(sh->timings.auth_resend));
        spawn_retry_after_auth_failure(sh);
        // The turn stays active and no end event is sent, so to clients it is still running.
        return;
      }
    }
  }
  // Shown now, ahead of the end event, so the failure text lands inside its turn.
  if (held_failure) handle_assistant_frame(sh, std::move(held_failure->frame), held_failure->raw);

  // Queue bookkeeping: the finished turn leaves, the next queued one becomes active. Prompts the CLI merged into this turn are listed by uuid: they end with it rather
  // than being dropped as folded.
  std::optional<std::string> finished, next;
  std::vector<std::string> merged, folded;
  {
    auto& t = sh->turns;
    // Empty when the CLI worked without an active turn, for instance when it woke up while a turn
    // was held.
    finished = std::exchange(t.active, std::nullopt);
    if (t.interrupted == finished) t.interrupted.reset();
    const json::Value* listed = member(f, "user_message_uuids");
    if (listed != nullptr && listed->is_array()) {
      std::unordered_set<std::string> uuids;
      for (const auto& u : *listed)
        if (u.is_string()) uuids.insert(u.get<std::string>());
      std::deque<std::string> keep;
      // Goes through the queue in order, so the turns that remain keep their sequence.
      for (auto& q : t.queued) {
        auto u = t.uuids.find(q);
        if (u != t.uuids.end() && uuids.count(u->second) != 0) merged.push_back(q);
        else keep.push_back(q);
      }
      t.queued = std::move(keep);
    } else if (queued_count) {
      // Without a list of uuids only the number still queued is known, and the oldest are taken to
      // be gone. With A, B and C queued and a count of 1, A and B are folded and C stays to become
      // the active turn.
      while (t.queued.size() > *queued_count) {
        folded.push_back(t.queued.front());
        t.queued.pop_front();
      }
    }
    if (!t.queued.empty()) {
      next = t.queued.front();
      t.queued.pop_front();
      t.active = next;
    }
    t.compacting = false;
    std::unordered_map<std::string, json::Value> keep;
    // Only the next turn and those still queued keep their content, which a resend after a failed
    // login would need. The finished turn's content is released here.
    for (auto& [k, v] : t.contents)
      if (k == next || std::find(t.queued.begin(), t.queued.end(), k) != t.queued.end()) keep.emplace(k, std::move(v));
    t.contents = std::move(keep);
  }
  for (const auto& id : folded)
    log::debug(kTarget,
               "claude: queued turn " + id +
                   " was folded into the finished turn (or discarded) — dropped, per result's queued_turn_count");

  // A hidden turn (one the adapter sent for itself) ends without events of its own.
  if (finished) {
    bool was_hidden = false;
    {
      // Erasing also tells whether the turn was hidden, so the mark is used up with the turn.
      was_hidden = sh->turns.hidden.erase(*finished) != 0;
      if (was_hidden) sh->turns.hidden_pending = false;
    }
    if (was_hidden) {
      // No events of its own. A prompt announced while it ran that the CLI took with it ends with it.
      for (const auto* ids : {&merged, &folded})
        for (const auto& id : *ids)
          if (sh->turns.announced.erase(id) != 0) sh->emit(ev::TurnCompleted{id, std::nullopt}, raw);
      // A command that waited for it goes out now, as after a visible turn.
      start_next_turn(sh, next, raw);
      if (!next) dispatch_pending_command(sh);
      return;
    }
  }

  // A failed turn: its text, and which usage limit it hit, if any.
  std::string failure_text;
  std::optional<ev::TurnErrorCode> code;
  {
    // The rate-limit flag is cleared in each branch, so an error seen in this turn can't colour
    // the failure of a later one.
    if (aborted) {
      failure_text = "interrupted";
      sh->limits.rate_limit_error = false;
    } else if (is_error) {
      failure_text = str(f, "result").value_or("turn failed");
      const bool rate_error = std::exchange(sh->limits.rate_limit_error, false);
      // The most exact source comes first: a limit named in the text, then the last one reported
      // as rejected, and last a plain rate limit if an assistant frame had that error.
      code = map::limit_from_result_text(failure_text);
      if (!code) code = sh->limits.rejected;
      if (!code && rate_error) code = ev::TurnErrorCode{ev::RateLimited{}};
    } else {
      sh->limits.rate_limit_error = false;
    }
  }

  // The turn's end event, held while background work of the CLI still runs. The turn's own usage is what
  // the CLI used since its last result; modelUsage adds up over the life of the process.
  const json::Value* mu = member(f, "model_usage_since_last_result");
  if (mu == nullptr) mu = member(f, "modelUsage");
  auto usage = mu != nullptr ? map::sum_model_usage(*mu) : std::nullopt;
  bool busy = false;
  {
    busy = !sh->turns.background.empty();
    // Any result ends the CLI's own turn, whether or not agents are still running.
    sh->turns.own_turn = false;
  }
  auto end_turn = [&](const std::string& turn) {
    if (is_error) sh->emit(ev::TurnFailed{turn, failure_text, code}, raw);
    else sh->emit(ev::TurnCompleted{turn, usage}, raw);
  };
  if (!finished) {
    log::debug(kTarget, "claude: result for a turn the CLI started on its own");
    std::optional<HeldTurn> taken;
    {
      auto& t = sh->turns;
      // While agents still run, the held turn stays held and takes over the newer usage. Otherwise
      // it is taken out and ends with the outcome of this result, so it also fails if this result
      // is an error.
      if (busy && t.held) t.held->usage = usage;
      else taken = std::exchange(t.held, std::nullopt);
    }
    if (taken) end_turn(taken->turn);
    else if (is_error) sh->emit(ev::Notice{"error", "claude: " + failure_text}, raw);
  } else if (is_error) {
    // A failure is reported at once, even with background work still running.
    end_turn(*finished);
  } else if (busy && !next && merged.empty()) {
    // Held only when nothing follows it: a next turn or merged prompts would otherwise overtake
    // its end event. It ends when the agents are gone or with a later result.
    sh->turns.held = HeldTurn{*finished, usage};
  } else {
    end_turn(*finished);
  }
  // Prompts the CLI merged into this turn end with it; its usage is reported once, on the turn itself.
  for (const auto& m : merged) {
    // A prompt that was still waiting in the queue may not have been announced, so its start is
    // sent first and its end does not come without one.
    if (sh->turns.announced.erase(m) == 0) sh->emit(ev::TurnStarted{m}, raw);
    if (is_error) sh->emit(ev::TurnFailed{m, failure_text, code}, raw);
    else sh->emit(ev::TurnCompleted{m, std::nullopt}, raw);
  }

  // The chat's usage, the result's totals merged in.
  ev::UsageInfo copy;
  {
    map::merge_result_usage(sh->usage, f);
    copy = sh->usage;
  }
  sh->emit(ev::SessionUsage{std::move(copy)}, raw);

  // After a turn that succeeded, the context usage is asked for again.
  if (!is_error) start_context_usage_refresh(sh);

  // Tool calls the CLI denied on its own become warnings; the list names the user's own denials too.
  std::unordered_set<std::string> settled = std::exchange(sh->turns.settled_tool_uses, {});
  if (const json::Value* d = member(f, "permission_denials"); d != nullptr && d->is_array())
    for (const auto& e : *d) {
      // Calls the user decided on were collected from the tool results and are left out. The set
      // was emptied just above, so the next turn starts with none.
      if (auto id = str(e, "tool_use_id"); id && settled.count(*id) != 0) continue;
      sh->emit(ev::Notice{"warn", "claude: " + str(e, "tool_name").value_or("tool") +
                                      " call was auto-denied (no answer given in time)"},
               raw);
    }

  // An active goal is refreshed once nothing else is queued.
  bool due = false;
  // Waits while another command is queued or a hidden one is under way. Results of hidden turns
  // return further up, so a refresh that ran hidden does not lead to another here.
  due = sh->turns.goal_active && !sh->turns.hidden_pending && sh->turns.queue.empty();
  if (due) (void)queue_command(sh, "/goal", true);

  // The next queued turn starts; with none, a command that waited goes out.
  start_next_turn(sh, next, raw);
  if (!next) dispatch_pending_command(sh);
}

// ---- the dispatcher ------------------------------------------------------------------------------------------

void handle_frame(const SharedPtr& sh, control::Frame frame, std::string raw) {
  using control::FrameKind;
  // The assistant and result handlers take the body by value because a frame may be kept for a
  // resend. The plain system kind also covers unknown subtypes, from which `handle_status` reads
  // only the members it knows.
  switch (frame.kind) {
    case FrameKind::system_init: handle_init(sh, frame.body, raw); break;
    case FrameKind::system: handle_status(sh, frame.body, raw); break;
    case FrameKind::task_notification: handle_task_notification(sh, frame.body, raw); break;
    case FrameKind::background_tasks_changed: handle_background_tasks(sh, frame.body); break;
    case FrameKind::user: handle_user(sh, frame.body, raw); break;
    case FrameKind::assistant: handle_assistant_frame(sh, std::move(frame.body), raw); break;
    case FrameKind::stream_event: handle_stream_event(sh, frame.body, raw); break;
    case FrameKind::result: handle_result_frame(sh, std::move(frame.body), raw); break;
    case FrameKind::rate_limit_event: handle_rate_limit(sh, frame.body, raw); break;
    case FrameKind::control_request: handle_control_request(sh, frame.request_id, frame.body, raw); break;
    case FrameKind::control_response: handle_control_response(sh, frame); break;
    case FrameKind::control_cancel_request: handle_control_cancel(sh, frame.request_id, raw); break;
    case FrameKind::other: log::debug("claude::unmapped", "unhandled frame type `" + frame.type + "`"); break;
  }
}

// The block is taken by value so that its strings, such as the base64 data of an image, can be
// moved into the JSON instead of copied.
json::Value content_block_to_json(protocol::items::ContentBlock block) {
  return block.visit([](auto& b) -> json::Value {
    using B = std::decay_t<decltype(b)>;
    json::Value o = json::Value::object();
    if constexpr (std::is_same_v<B, it::TextBlock>) {
      o["type"] = "text";
      o["text"] = std::move(b.text);
    } else if constexpr (std::is_same_v<B, it::ImageBlock>) {
      o["type"] = "image";
      json::Value src = json::Value::object();
      src["type"] = "base64";
      src["media_type"] = std::move(b.media_type);
      src["data"] = std::move(b.base64);
      o["source"] = std::move(src);
    } else if constexpr (std::is_same_v<B, it::FileReferenceBlock>) {
      o["type"] = "text";
      // A file is sent as an "@" mention in a text block: workspace "/w" and path "src/a.c" give
      // "@/w/src/a.c". An absolute path replaces the workspace, as `std::filesystem` joins do.
      o["text"] = "@" + (std::filesystem::path(b.workspace_path) / b.path).string();
    } else {
      // The remaining kinds are sent as plain text, so a new kind of block must have a `text`
      // member or get a branch of its own.
      o["type"] = "text";
      o["text"] = std::move(b.text);
    }
    return o;
  });
}

}  // namespace qz::adapters::agents::claude::adapter
