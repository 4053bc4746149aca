/*
 * Translates between the agent's loosely typed JSON and the daemon's items, approvals,
 * interactions and usage counts, in both directions. Reads go through a few small lookups that
 * treat a missing or wrongly typed member as absent, so a partial tool call still yields a
 * payload. Tool calls are classified by a fixed order of tests, and the diff and output helpers
 * fill in whichever payload was chosen; the approval path uses the same diff helper, so a pending
 * edit and its finished item show the same text. Permission and elicitation requests come in
 * pairs: one function reads the agent's request, another encodes the user's decision.
 */
#include "adapters/agents/acp/map.hpp"

#include <algorithm>
#include <limits>

#include "adapters/agents/claude/diff.hpp"
#include "adapters/harness.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::acp::map {

namespace {

using json::Value;
namespace approvals = protocol::approvals;
namespace interactions = protocol::interactions;

// The pointer refers into `v`, so it is valid only while `v` lives unchanged. A non-object gives
// null, which lets callers chain lookups without checking the shape first. A member that is
// present but JSON null still gives a non-null pointer.
const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Missing, wrongly typed and empty all come back as "". Use `opt_string` where those cases must be
// told apart.
std::string string_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

std::optional<std::string> opt_string(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A count of a usage record: a JSON integer in the unsigned 64-bit range.
std::optional<std::uint64_t> count(const Value& u, std::string_view key) {
  const Value* m = member(u, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  // A value stored as signed counts too when it is not negative: 7 is accepted, while -1 reads as
  // absent rather than wrapping to a huge count.
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}

// The static null gives callers something to bind a reference to when the member is absent; it
// outlives every call, so the reference cannot dangle.
const Value& or_null(const Value* v) {
  static const Value null;
  return v != nullptr ? *v : null;
}

}  // namespace

// Anything that is not a string, or is a string not listed here, becomes `other`. Delete and move
// count as edits, matching the group of kinds that the payload and approval mappings test for
// diffs.
items::ToolKind tool_kind(const Value& k) {
  const std::string s = k.is_string() ? k.get<std::string>() : std::string();
  if (s == "read") return items::ToolKind::read;
  if (s == "edit" || s == "delete" || s == "move") return items::ToolKind::edit;
  if (s == "search") return items::ToolKind::search;
  if (s == "execute") return items::ToolKind::exec;
  if (s == "fetch") return items::ToolKind::fetch;
  return items::ToolKind::other;
}

// Any one of three signs is enough: the flag, the tool name, or a non-null `subagent_type` in the
// raw input. A `subagent` flag of false does not settle the matter; the later signs are still
// tried.
bool is_subagent_tool_call(const Value* meta, const Value* raw_input) {
  if (meta != nullptr) {
    if (const Value* cc = member(*meta, "claudeCode"); cc != nullptr && cc->is_object()) {
      if (const Value* s = member(*cc, "subagent"); s != nullptr && s->is_boolean() && s->get<bool>()) return true;
      if (const Value* t = member(*cc, "toolName"); t != nullptr && t->is_string()) {
        const auto name = t->get<std::string>();
        if (name == "Task" || name == "Agent") return true;
      }
    }
  }
  if (raw_input != nullptr) {
    const Value* st = member(*raw_input, "subagent_type");
    if (st != nullptr && !st->is_null()) return true;
  }
  return false;
}

// A tool name in the metadata replaces the title before the prefix test, even when it then fails
// it: title "mcp__a__b" with toolName "Read" gives none.
std::optional<std::string> mcp_tool_name(const Value* meta, const std::string& title) {
  std::string candidate = title;
  if (meta != nullptr) {
    if (const Value* cc = member(*meta, "claudeCode"); cc != nullptr && cc->is_object()) {
      if (const Value* t = member(*cc, "toolName"); t != nullptr && t->is_string()) candidate = t->get<std::string>();
    }
  }
  if (candidate.size() >= 5 && candidate.starts_with("mcp__")) return candidate;
  return std::nullopt;
}

// A missing `oldText` reads as empty, so an entry carrying only `newText` is diffed against an
// empty text.
std::string diff_unified(const Value& d) {
  const std::string path = string_member(d, "path");
  return claude::map::diff_text(string_member(d, "oldText"), string_member(d, "newText"), path, 3);
}

// Entries of other types, and content blocks that are not text, add nothing, not even a separator.
std::string tool_call_output_text(const Value& content) {
  if (!content.is_array()) return {};
  std::vector<std::string> pieces;
  for (const auto& c : content) {
    const std::string type = string_member(c, "type");
    if (type == "content") {
      const Value& block = or_null(member(c, "content"));
      if (string_member(block, "type") == "text") pieces.push_back(string_member(block, "text"));
    } else if (type == "diff") {
      pieces.push_back(diff_unified(c));
    } else if (type == "terminal") {
      pieces.push_back("[terminal " + string_member(c, "terminalId") + "]");
    }
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Testing the index rather than whether `out` is empty keeps the separators of empty pieces:
    // "a", "", "b" gives "a\n\nb".
    if (i > 0) out += '\n';
    out += pieces[i];
  }
  return out;
}

// Merges every diff entry into one: paths "a.c" and "b.c" give the label "a.c, b.c" and their
// diffs joined by a newline. None means there was no diff entry at all, which callers use to fall
// back to a plain tool payload.
std::optional<std::pair<std::string, items::UnifiedDiff>> diff_content(const Value& content) {
  if (!content.is_array()) return std::nullopt;
  std::string label, unified;
  // Tracks whether an entry was seen, because the label can still be empty after one whose path is
  // missing.
  bool any = false;
  for (const auto& c : content) {
    if (string_member(c, "type") != "diff") continue;
    if (any) {
      label += ", ";
      unified += '\n';
    }
    label += string_member(c, "path");
    unified += diff_unified(c);
    any = true;
  }
  if (!any) return std::nullopt;
  items::UnifiedDiff d;
  d.unified = std::move(unified);
  d.synthetic_hunks = false;
  return std::make_pair(std::move(label), std::move(d));
}

// The order of the tests decides the result. Subagent and MCP calls are recognised before `kind`
// is looked at, so an MCP tool of kind "execute" stays a tool call instead of turning into a
// command. An edit without any diff entry falls through to the plain payload at the end, with the
// `edit` kind.
items::ItemPayload tool_call_to_item_payload(const Value& tc, bool subagent) {
  const std::string title = string_member(tc, "title");
  const Value* meta = member(tc, "_meta");
  const Value& content = or_null(member(tc, "content"));
  const Value input = or_null(member(tc, "rawInput"));
  const std::string kind = string_member(tc, "kind");
  // Captures by reference, and `content` itself refers into `tc`, so this must not outlive the
  // call.
  auto plain = [&](std::string name, items::ToolKind k) {
    items::ToolCall t;
    t.name = std::move(name);
    t.input = input;
    t.output = tool_call_output_text(content);
    t.kind = k;
    return items::ItemPayload(std::move(t));
  };
  if (subagent) return plain(title, items::ToolKind::task);
  if (auto mcp = mcp_tool_name(meta, title)) return plain(*mcp, items::ToolKind::mcp);
  if (kind == "edit" || kind == "delete" || kind == "move") {
    if (auto d = diff_content(content)) {
      items::FileChange f;
      f.path = d->first;
      f.paths = paths::one(d->first);
      f.diff = std::move(d->second);
      // Any other status, or none, leaves the change marked as not applied.
      f.applied = string_member(tc, "status") == "completed";
      return items::ItemPayload(std::move(f));
    }
  }
  if (kind == "execute") {
    items::CommandExec c;
    c.command = title;
    // The emptiness test guards the index below it; without a location, `cwd` keeps its default.
    if (const Value* locs = member(tc, "locations"); locs != nullptr && locs->is_array() && !locs->empty())
      c.cwd = string_member((*locs)[0], "path");
    c.output = tool_call_output_text(content);
    if (const Value* ro = member(tc, "rawOutput"); ro != nullptr && ro->is_object()) {
      const Value* e = member(*ro, "exitCode");
      if (e != nullptr && e->is_number_integer()) {
        // An unsigned value above the signed 64-bit maximum cannot be read as `int64_t`, so it
        // leaves `exit` as it was.
        if (e->is_number_unsigned() &&
            e->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        } else {
          // Keeps the low 32 bits and reads them as signed: -1 stays -1, and 4294967295 also
          // becomes -1.
          c.exit = static_cast<std::int32_t>(static_cast<std::uint32_t>(e->get<std::int64_t>() & 0xffffffff));
        }
      }
    }
    return items::ItemPayload(std::move(c));
  }
  return plain(title, tool_kind(or_null(member(tc, "kind"))));
}

// Anything but an array gives a plan with no steps.
items::ItemPayload plan_to_item_payload(const Value& entries) {
  items::Plan p;
  if (entries.is_array()) {
    for (const auto& e : entries) {
      items::PlanStep s;
      s.text = string_member(e, "content");
      const std::string st = string_member(e, "status");
      // A status outside the three known ones is passed on unchanged, and a missing one becomes
      // "".
      s.status = st == "in_progress" ? "active" : st == "completed" ? "done" : st == "pending" ? "pending" : st;
      p.steps.push_back(std::move(s));
    }
  }
  return items::ItemPayload(std::move(p));
}

std::vector<protocol::session::SlashCommand> map_commands(const Value& available) {
  std::vector<protocol::session::SlashCommand> out;
  if (!available.is_array()) return out;
  for (const auto& c : available) {
    std::string name(text::trim(string_member(c, "name")));
    if (name.empty()) continue;
    // Strips every leading slash, so "//help" and "help" both give the name "help".
    std::size_t slashes = 0;
    while (slashes < name.size() && name[slashes] == '/') ++slashes;
    protocol::session::SlashCommand s;
    s.name = name.substr(slashes);
    s.description = string_member(c, "description");
    if (const Value* in = member(c, "input"); in != nullptr && in->is_object())
      s.argument_hint = opt_string(*in, "hint");
    out.push_back(std::move(s));
  }
  return out;
}

// The alternative is picked at compile time. The last branch takes every remaining block type and
// needs a `text` member, so adding a type without one fails to compile here until it gets its own
// branch.
Value content_block_to_acp(const items::ContentBlock& block) {
  Value out = Value::object();
  block.visit([&](const auto& b) {
    using B = std::decay_t<decltype(b)>;
    if constexpr (std::is_same_v<B, items::TextBlock>) {
      out["type"] = "text";
      out["text"] = b.text;
    } else if constexpr (std::is_same_v<B, items::ImageBlock>) {
      out["type"] = "image";
      out["data"] = b.base64;
      out["mimeType"] = b.media_type;
    } else if constexpr (std::is_same_v<B, items::FileReferenceBlock>) {
      std::filesystem::path p(b.path);
      // A relative path is joined to the block's workspace without being normalised: "/w" and
      // "src/a.c" give "@/w/src/a.c".
      std::filesystem::path full = p.is_absolute() ? p : std::filesystem::path(b.workspace_path) / p;
      out["type"] = "text";
      out["text"] = "@" + full.string();
    } else {
      out["type"] = "text";
      out["text"] = b.text;
    }
  });
  return out;
}

// A missing or non-string reason counts as a normal end. An unknown string is kept in `text`, so
// the caller can still report it.
StopReason prompt_stop(const Value& result) {
  const Value* r = member(result, "stopReason");
  if (r == nullptr || !r->is_string()) return {Stop::end_turn, {}};
  const std::string s = r->get<std::string>();
  if (s == "end_turn") return {Stop::end_turn, {}};
  if (s == "max_tokens") return {Stop::max_tokens, {}};
  if (s == "max_turn_requests") return {Stop::max_turn_requests, {}};
  if (s == "refusal") return {Stop::refusal, {}};
  if (s == "cancelled") return {Stop::cancelled, {}};
  return {Stop::unrecognized, s};
}

// Adds one turn's counts to the running totals. Both required counts are checked before anything
// is added, so a false return leaves `usage` untouched.
bool fold_turn_usage(protocol::events::UsageInfo& usage, const Value& u) {
  if (!u.is_object()) return false;
  auto in = count(u, "inputTokens");
  auto out = count(u, "outputTokens");
  if (!in || !out) return false;
  const std::uint64_t cr = count(u, "cachedReadTokens").value_or(0);
  const std::uint64_t cw = count(u, "cachedWriteTokens").value_or(0);
  const std::uint64_t th = count(u, "thoughtTokens").value_or(0);
  // The agent's own total wins when present. Otherwise it is summed: 100 in, 20 out, 5 cache read
  // and 10 thought tokens give 135. Thought tokens reach `usage` only through this total.
  const std::uint64_t total = count(u, "totalTokens").value_or(*in + *out + cr + cw + th);
  // An unset field counts as zero, so the first turn folded in also sets it.
  auto add = [](std::optional<std::uint64_t>& f, std::uint64_t n) { f = f.value_or(0) + n; };
  add(usage.total_tokens, total);
  add(usage.input_tokens, *in);
  add(usage.output_tokens, *out);
  add(usage.cache_read_tokens, cr);
  add(usage.cache_write_tokens, cw);
  return true;
}

// Unlike `fold_turn_usage`, this accumulates nothing and accepts a record without the input or
// output count, reading it as 0.
protocol::events::TokenUsage map_token_usage(const Value& u, const std::optional<std::string>& model) {
  protocol::events::TokenUsage t;
  t.input = count(u, "inputTokens").value_or(0);
  t.output = count(u, "outputTokens").value_or(0);
  t.cached_input = count(u, "cachedReadTokens").value_or(0);
  t.model = model;
  return t;
}

// The result is an array even when `options` is missing. Kept entries are copied whole, in the
// agent's order, with any extra members.
Value read_permission_options(const Value& params) {
  Value out = Value::array();
  const Value* opts = member(params, "options");
  if (opts == nullptr || !opts->is_array()) return out;
  static const char* kKinds[] = {"allow_once", "allow_always", "reject_once", "reject_always"};
  for (const auto& o : *opts) {
    // Holds the first check that failed; empty means the entry passed.
    std::string why;
    if (!o.is_object()) why = "expected an object";
    else if (!opt_string(o, "optionId")) why = "missing field `optionId`";
    else if (!opt_string(o, "name")) why = "missing field `name`";
    else if (auto k = opt_string(o, "kind");
             !k || std::none_of(std::begin(kKinds), std::end(kKinds), [&](const char* s) { return *k == s; }))
      why = "unknown or missing `kind`";
    if (!why.empty()) {
      log::warn("qz_adapters::acp::adapter",
                "acp: skipping non-schema permission option " + json::dump(o) + ": " + why);
      continue;
    }
    out.push_back(o);
  }
  return out;
}

// Uses the same kinds as the item mapping. An edit without a diff entry has no file change to
// show, so it falls through to the generic tool subject.
approvals::ApprovalSubject tool_call_update_to_approval_subject(const Value& tc) {
  const std::string kind = string_member(tc, "kind");
  const std::string title = string_member(tc, "title");
  if (kind == "edit" || kind == "delete" || kind == "move") {
    if (const Value* content = member(tc, "content")) {
      if (auto d = diff_content(*content)) return approvals::FileWriteSubject{d->first, std::move(d->second)};
    }
  }
  if (kind == "execute") {
    std::string cwd;
    if (const Value* locs = member(tc, "locations"); locs != nullptr && locs->is_array() && !locs->empty())
      cwd = text::lossy_utf8(string_member((*locs)[0], "path"));
    // The title goes in whole as the command, not split into words.
    return approvals::CommandSubject{{title}, cwd};
  }
  return approvals::ToolSubject{title, or_null(member(tc, "rawInput"))};
}

std::optional<std::string> select_permission_option(const Value& options, const approvals::ApprovalDecision& decision) {
  if (!options.is_array() || options.empty()) return std::nullopt;
  // The pair is the wanted kind followed by the same answer with the other scope, so a once-only
  // Allow can still be answered by an agent that offers only "allow_always".
  std::pair<const char*, const char*> pref = std::visit(
      [](const auto& d) -> std::pair<const char*, const char*> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, approvals::Allow>) {
          if (std::holds_alternative<approvals::OnceScope>(d.scope)) return {"allow_once", "allow_always"};
          return {"allow_always", "allow_once"};
        } else if constexpr (std::is_same_v<D, approvals::Deny>) {
          return {"reject_once", "reject_always"};
        } else {
          return {"reject_always", "reject_once"};
        }
      },
      static_cast<const approvals::ApprovalDecision::variant&>(decision));
  // Kinds form the outer loop, so preference beats position: with "allow_always" listed before
  // "allow_once", a once-scoped Allow still picks "allow_once".
  for (const char* kind : {pref.first, pref.second})
    for (const auto& o : options)
      if (string_member(o, "kind") == kind) return string_member(o, "optionId");
  return string_member(options[0], "optionId");
}

Result<interactions::InteractionRequest> elicitation_to_interaction(const Value& params) {
  const std::string mode = string_member(params, "mode");
  interactions::InteractionRequest r;
  r.message = opt_string(params, "message");
  // Ensures `message` holds a value in both modes, even when the agent sent none.
  if (!r.message) r.message = std::string();
  if (mode == "form") {
    const Value& schema = or_null(member(params, "requestedSchema"));
    if (!schema.is_object())
      return Error(ErrorKind::invalid_params, "invalid ACP elicitation schema: expected an object");
    r.kind = interactions::InteractionKind::form;
    auto title = opt_string(schema, "title");
    r.title = title.value_or("Input required");
    // The schema is rebuilt rather than copied: `type` is fixed to "object", `properties` is an
    // object even if the agent's was not, and of the other members only the title and those named
    // below are carried over.
    Value s = Value::object();
    s["type"] = "object";
    if (title) s["title"] = *title;
    const Value* props = member(schema, "properties");
    s["properties"] = props != nullptr && props->is_object() ? *props : Value::object();
    for (const char* k : {"required", "description", "_meta"})
      if (const Value* m = member(schema, k)) s[k] = *m;
    r.schema = std::move(s);
    return r;
  }
  if (mode == "url") {
    r.kind = interactions::InteractionKind::authorization;
    r.title = "Authorization required";
    r.url = string_member(params, "url");
    return r;
  }
  return Error(ErrorKind::invalid_params, "unsupported ACP elicitation mode");
}

Result<Value> elicitation_response(const interactions::InteractionRequest& req,
                                   const approvals::ApprovalDecision& decision) {
  // Comes first, so the branches below handle only decisions that this request accepts.
  if (auto v = req.validate_decision(decision); !v.ok()) return std::move(v).error();
  if (std::holds_alternative<approvals::Deny>(decision)) return Value{{"action", "decline"}};
  if (std::holds_alternative<approvals::CancelTurn>(decision)) return Value{{"action", "cancel"}};
  auto resp = req.response(decision);
  if (!resp.ok()) return std::move(resp).error();
  // Only forms carry values back; other kinds are accepted without content.
  if (req.kind != interactions::InteractionKind::form) return Value{{"action", "accept"}};
  const Value& fields = resp.value().fields;
  const Error bad(ErrorKind::invalid_params, "invalid ACP form response values");
  if (!fields.is_object()) return bad;
  // Collects the fields by key, so they are inserted into the answer in key order whatever order
  // they arrived in.
  std::map<std::string, Value> sorted;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const Value& v = it.value();
    if (v.is_string() || v.is_boolean() || v.is_number()) {
      sorted[it.key()] = v;
    } else if (v.is_array() && std::all_of(v.begin(), v.end(), [](const Value& e) { return e.is_string(); })) {
      sorted[it.key()] = v;
    } else {
      return bad;
    }
  }
  Value content = Value::object();
  for (auto& [k, v] : sorted) content[k] = std::move(v);
  Value out = Value::object();
  out["action"] = "accept";
  out["content"] = std::move(content);
  return out;
}

}  // namespace qz::adapters::agents::acp::map
