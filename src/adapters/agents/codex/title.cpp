// A title for a chat, asked of Codex itself on a read-only, tool-less side thread of the chat's own child,
// whose notifications are diverted from the chat's events; and the catalog probe, which boots a child that
// serves no chat.

#include <set>

#include "adapters/agents/codex/read.hpp"
#include "adapters/agents/codex/requests.hpp"
#include "adapters/agents/codex/shared.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/rt/time.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::codex::adapter {

namespace {

// Used only when the catalog lists it; generate_title otherwise takes the chat's own model.
constexpr std::string_view kTitleModel = "gpt-5.6-luna";

// Each name becomes an override for the side thread, such as "features.shell_tool" set to false,
// so that the title turn has only its prompt to work from.
constexpr std::string_view kOffFeatures[] = {"apps",
                                             "code_mode",
                                             "code_mode_only",
                                             "context_management",
                                             "current_time_reminder",
                                             "deferred_executor",
                                             "enable_fanout",
                                             "goals",
                                             "hooks",
                                             "image_generation",
                                             "memories",
                                             "multi_agent",
                                             "multi_agent_v2",
                                             "plugins",
                                             "request_permissions_tool",
                                             "shell_snapshot",
                                             "shell_tool",
                                             "standalone_web_search",
                                             "token_budget",
                                             "tool_suggest",
                                             "unified_exec",
                                             "view_image"};

// Starts one turn on the side thread and reads notes until that turn completes. It has no time
// limit of its own, so the caller must wrap it in one. The route feeding `notes` has to be
// registered beforehand.
rt::awaitable<Result<std::string>> run_title_turn(SharedPtr sh, std::string thread, std::string prompt,
                                                  std::optional<std::string> effort,
                                                  std::shared_ptr<rt::Receiver<SideNote>> notes) {
  json::Value item = json::Value::object();
  item["type"] = "text";
  item["text"] = std::move(prompt);
  // Asks for an object holding nothing but a title of 1 to 36 characters. The two raw strings join
  // into one fixed JSON text, so taking the value without a check relies only on that text staying
  // valid.
  json::Value schema = json::parse(R"({"type":"object","properties":{"title":{"type":"string","minLength":1,)"
                                   R"("maxLength":36}},"required":["title"],"additionalProperties":false})")
                           .value();
  json::Value params = json::Value::object();
  params["threadId"] = thread;
  params["input"] = json::Value::array({item});
  params["outputSchema"] = std::move(schema);
  if (effort) params["effort"] = *effort;
  auto started = co_await send_request(sh, "turn/start", std::move(params), true);
  if (!started.ok()) co_return std::move(started).error();
  auto turn = read::str_at(started.value(), "/turn/id");
  if (!turn) co_return Error("codex title turn/start response missing turn.id");
  std::optional<std::string> answer;
  for (;;) {
    auto note = co_await notes->recv();
    if (!note) co_return Error("codex title thread closed before its turn completed");
    // Some notes carry the turn id at the top level and others inside `turn`. A note that names
    // another turn, or none, is skipped.
    auto of = read::str(note->params, "turnId");
    if (!of) of = read::str_at(note->params, "/turn/id");
    if (of != turn) continue;
    if (note->method == "item/completed" && read::str_at(note->params, "/item/type") == "agentMessage") {
      // A later message replaces an earlier one, so the last before completion is the answer. One
      // without text empties it again, and the turn then ends in an error.
      answer = read::str_at(note->params, "/item/text");
    } else if (note->method == "turn/completed") {
      // Only "completed" counts as success. A missing status fails too and reads "codex title turn
      // ended without a status".
      auto status = read::str_at(note->params, "/turn/status").value_or("without a status");
      if (status != "completed") co_return Error("codex title turn ended " + status);
      if (!answer) co_return Error("codex title turn completed without an answer");
      co_return *answer;
    }
  }
}

}  // namespace

rt::awaitable<Result<std::optional<std::string>>> CodexAdapter::generate_title(HandlePtr hp, std::string user_text) {
  auto h = std::dynamic_pointer_cast<CodexHandle>(hp);
  if (!h) throw BrokenInvariant("CodexAdapter methods are only ever called with a handle it made");
  auto sh = h->shared;
  std::optional<std::string> model, effort;
  {
    // Model and effort are copied out under the lock, which is released before the first await. In
    // the fallback the effort stays unset, and the model may be unset as well; both are then left
    // out of their requests.
    std::lock_guard l(sh->m);
    const auto* m = sh->catalog.find(std::string(kTitleModel));
    if (m && m->listed) {
      model = std::string(kTitleModel);
      effort = "low";
    } else {
      model = sh->model;
    }
  }
  const std::string cwd = text::lossy_utf8(h->cwd.string());
  json::Value read_params = json::Value::object();
  read_params["includeLayers"] = false;
  read_params["cwd"] = cwd;
  auto config = co_await send_request(sh, "config/read", std::move(read_params), true);
  if (!config.ok()) co_return std::move(config).error();
  // Servers come from the chat's own list and from the configuration Codex reads for this
  // directory. The set merges names found in both, and each gets its own override below: a server
  // called "files" is turned off by "mcp_servers.files.enabled".
  std::set<std::string> servers(sh->mcp_servers.begin(), sh->mcp_servers.end());
  if (const auto* mcp = read::at(config.value(), "/config/mcp_servers"); mcp && mcp->is_object())
    for (const auto& [name, v] : mcp->items()) servers.insert(name);
  json::Value overrides = json::Value::object();
  for (auto f : kOffFeatures) overrides["features." + std::string(f)] = false;
  for (const char* k :
       {"orchestrator.skills.enabled", "skills.include_instructions", "token_budget.use_history_notes_extension",
        "tools.experimental_request_user_input.enabled", "tools.update_plan.enabled"})
    overrides[k] = false;
  overrides["web_search"] = "disabled";
  for (const auto& s : servers) overrides["mcp_servers." + s + ".enabled"] = false;
  json::Value params = json::Value::object();
  params["cwd"] = cwd;
  // With approvals set to "never" the turn does not stop to ask, which matters because nothing
  // here would answer.
  params["approvalPolicy"] = "never";
  params["sandbox"] = "read-only";
  params["ephemeral"] = true;
  params["threadSource"] = "feature:system";
  params["runtimeWorkspaceRoots"] = json::Value::array();
  params["environments"] = json::Value::array();
  params["dynamicTools"] = json::Value::array();
  params["selectedCapabilityRoots"] = json::Value::array();
  params["config"] = std::move(overrides);
  if (model) params["model"] = *model;
  auto started = co_await send_request(sh, "thread/start", std::move(params), true);
  if (!started.ok()) co_return std::move(started).error();
  auto side = read::str_at(started.value(), "/thread/id");
  if (!side) co_return Error("codex title thread/start response missing thread.id");
  auto [tx, rx] = rt::Unbounded<SideNote>::channel();
  auto notes = std::make_shared<rt::Receiver<SideNote>>(std::move(rx));
  {
    std::lock_guard l(sh->m);
    // Must be in place before the title turn starts: run_title_turn sees only what arrives through
    // this route and would otherwise wait until the timeout.
    sh->side_routes.insert_or_assign(*side, std::move(tx));
  }
  // Only a filler, since both branches below assign the result.
  Result<std::string> result = Error("");
  // The sandbox is taken from the answer and not assumed from the request. If it is not read-only
  // no turn is run, but the clean-up below still happens.
  if (read::str_at(started.value(), "/sandbox/type") != "readOnly") {
    result = Error("codex title thread did not start read-only");
  } else {
    auto op = run_title_turn(sh, *side, requests::title_prompt(user_text), effort, notes);
    // Two results are nested here: the outer one fails on timeout, the inner one carries the
    // turn's own answer or error.
    auto turn = co_await rt::with_timeout(sh->timings.title_turn, std::move(op));
    if (!turn.ok()) result = Error(ErrorKind::timeout, "codex title turn timed out");
    else result = std::move(turn).value();
  }
  {
    // Success, failure and timeout all pass through here. The result is looked at only after the
    // route is removed and the side thread unsubscribed, so an early return above this point would
    // leave both behind.
    std::lock_guard l(sh->m);
    sh->side_routes.erase(*side);
  }
  json::Value unsubscribe = json::Value::object();
  unsubscribe["threadId"] = *side;
  auto dropped = co_await send_request(sh, "thread/unsubscribe", std::move(unsubscribe), true);
  // A failed unsubscribe does not cost the chat its title.
  if (!dropped.ok())
    log::debug(kTarget, "codex: unsubscribing the title thread failed: " + dropped.error().to_string());
  if (!result.ok()) co_return std::move(result).error();
  auto title = requests::parse_generated_title(result.value());
  // An answer that yields no title is not an error; the caller gets an empty optional and the
  // thread keeps its name.
  if (!title) co_return std::optional<std::string>();
  {
    std::lock_guard l(sh->m);
    // Recorded before the rename is sent, so it is already there when Codex responds to it. If the
    // rename fails the record is cleared again, yet the title is still returned.
    sh->generated_title = *title;
  }
  json::Value name = json::Value::object();
  // This is the chat's own thread again, not the side thread that produced the title.
  name["threadId"] = thread_of(*sh);
  name["name"] = *title;
  auto named = co_await send_request(sh, "thread/name/set", std::move(name));
  if (!named.ok()) {
    {
      std::lock_guard l(sh->m);
      sh->generated_title.reset();
    }
    log::warn(kTarget, "codex: saving the generated title on the thread failed: " + named.error().to_string());
  }
  co_return title;
}

rt::awaitable<Result<protocol::session::ModelCatalog>> CodexAdapter::probe_catalog(session_spec::EnvPairs env,
                                                                                   std::filesystem::path cwd) const {
  // The child gets a session id of its own, no MCP servers and no model. `cwd` is copied because
  // fetch_catalog needs it again below.
  BootSpec spec{"s-" + text::uuid_v4(), cwd, std::move(env), {}, std::nullopt};
  auto booted = co_await boot(opts_, std::move(spec));
  if (!booted.ok()) co_return std::move(booted).error().context("codex catalog probe");
  auto h = std::move(booted).value();
  auto fetched = co_await fetch_catalog(h->shared, cwd);
  // Shut down before the fetch is checked, so that a failed fetch does not leave the child
  // running.
  co_await shutdown_handle(*h);
  if (!fetched.ok()) co_return std::move(fetched).error();
  co_return fetched.value().to_protocol();
}

}  // namespace qz::adapters::agents::codex::adapter
