// The method table: every method a client may call, one row each, binding its name to its parameter record
// and its handler. A method missing here answers exactly as an unknown one (-32601 "unknown method: {name}"),
// which is how the methods of areas not built yet and the `collab.*` names without a row answer until their
// rows are added.

#include "daemon/rpc/methods.hpp"

#include <unordered_map>
#include <vector>

#include "daemon/harness/login.hpp"
#include "daemon/net/upgrade.hpp"
#include "daemon/rpc/account/account.hpp"
#include "daemon/rpc/agents/agents.hpp"
#include "daemon/rpc/approval/approval.hpp"
#include "daemon/rpc/capabilities/capabilities.hpp"
#include "daemon/rpc/collab/attach.hpp"
#include "daemon/rpc/collab/caller.hpp"
#include "daemon/rpc/collab/dispatch.hpp"
#include "daemon/rpc/collab/identity.hpp"
#include "daemon/rpc/collab/links.hpp"
#include "daemon/rpc/collab/messages.hpp"
#include "daemon/rpc/collab/reading.hpp"
#include "daemon/rpc/collab/runtime_tools.hpp"
#include "daemon/rpc/collab/settings.hpp"
#include "daemon/rpc/collab/wait.hpp"
#include "daemon/rpc/files/files.hpp"
#include "daemon/rpc/gateway/gateway.hpp"
#include "daemon/rpc/harness/harness.hpp"
#include "daemon/rpc/git/git.hpp"
#include "daemon/rpc/issue/issue.hpp"
#include "daemon/rpc/port/port.hpp"
#include "daemon/rpc/push/push.hpp"
#include "daemon/rpc/pty/terminals.hpp"
#include "daemon/rpc/review/review.hpp"
#include "daemon/rpc/session/session.hpp"
#include "daemon/rpc/session/settings.hpp"
#include "daemon/rpc/slack/slack.hpp"
#include "daemon/rpc/skills/skills.hpp"
#include "daemon/rpc/ssh/open.hpp"
#include "daemon/rpc/ssh/ssh.hpp"
#include "daemon/rpc/system/system.hpp"
#include "daemon/rpc/task/task.hpp"
#include "daemon/rpc/usage/usage.hpp"
#include "daemon/rpc/workspace/workspace.hpp"
#include "daemon/rpc/worktree/worktree.hpp"
#include "daemon/tasks/runner.hpp"
#include "protocol/params/collab.hpp"
#include "protocol/params/git_push_update.hpp"
#include "protocol/params/harness_skills.hpp"
#include "protocol/params/machine_tools.hpp"
#include "protocol/params/net.hpp"
#include "protocol/params/terminal.hpp"

namespace qz::rpc {

namespace {

namespace pp = protocol::params;
namespace pr = protocol::review;

// The collaboration rows: each finds its caller first (collab/caller.hpp).
template <class P>
inline constexpr auto& by_caller = bind<P, collab::Caller>;

// `collab.call` runs the method it maps a tool call to through this table.
rt::awaitable<Outcome> call_through_table(RequestCtx ctx, json::Value params) {
  return collab::runtime_call(std::move(ctx), std::move(params), handle);
}

const std::vector<Method>& table() {
  static const std::vector<Method> rows = {
      // Served by the connection itself (server/conn_methods.hpp) through the upgrade handler a row names,
      // over the halves that handler serves: the terminal rows read their params and serve a local socket's
      // connection as a terminal stream (pty.end answers in request mode); ssh.open turns a local socket's
      // connection into an SSH server; net.connect reads its own params, refusing while net is disabled before
      // it does, and turns a local socket's connection into a loopback TCP relay.
      by_connection<pp::PtyOpenParams>("pty.open", &pty::open_upgrade()),
      by_connection<pp::PtyAttachParams>("pty.attach", &pty::attach_upgrade()),
      by_connection<pp::PtyEndParams>("pty.end", &pty::end_upgrade()),
      by_connection<NoParams>("ssh.open", &ssh::open_upgrade()),
      by_connection<pp::PortParams>("net.connect", &net::connect_upgrade()),

      bind<NoParams>("hello", system::hello),
      bind<NoParams>("system.status", system::status),
      bind<NoParams>("ssh.status", ssh::status),
      bind<NoParams>("account.status", account::status),
      bind<pp::AccountLinkStartParams>("account.link_start", account::link_start),
      bind<NoParams>("account.link_cancel", account::link_cancel),
      bind<NoParams>("account.unlink", account::unlink),
      bind<pp::SystemSetTelemetryParams>("system.set_telemetry", system::set_telemetry),
      bind<pp::SystemSetKeepAwakeParams>("system.set_keep_awake", system::set_keep_awake),

      bind<pp::SessionGetParams>("session.get", session::get),
      bind<pp::SessionListParams>("session.list", session::list),
      bind<pp::SessionGetParams>("session.checkouts", session::checkouts),
      bind<pp::SessionItemsParams>("session.items", session::items),
      bind<pp::SessionEventsParams>("session.events", session::events),
      bind<pp::SessionAttachParams>("session.attach", session::attach),
      bind<pp::SessionDetachParams>("session.detach", session::detach),
      bind<pp::SessionCreateParams>("session.create", session::create),
      bind<pp::SessionForkParams>("session.fork", session::fork),
      bind<pp::SessionGetParams>("session.restart", session::restart),
      bind<pp::SessionPromptParams>("session.prompt", session::prompt),
      bind<pp::SessionSteerParams>("session.steer", session::steer),
      bind<pp::SessionInterruptParams>("session.interrupt", session::interrupt),
      bind<pp::SessionRewindParams>("session.rewind", session::rewind),
      bind<pp::SessionSetTitleParams>("session.set_title", session::set_title),
      bind<pp::SessionSetModelParams>("session.set_model", session::set_model),
      bind<pp::SessionSetEffortParams>("session.set_effort", session::set_effort),
      bind<pp::SessionSetGoalParams>("session.set_goal", session::set_goal),
      bind<pp::SessionClearGoalParams>("session.clear_goal", session::clear_goal),
      bind<pp::SessionSetIssueParams>("session.set_issue", session::set_issue),
      bind<pp::SessionSetHiddenParams>("session.set_hidden", session::set_hidden),
      bind<pp::SessionSetPinnedParams>("session.set_pinned", session::set_pinned),
      bind<pp::SessionSetLastSeenParams>("session.set_last_seen", session::set_last_seen),
      bind<pp::SessionSwitchAccountParams>("session.switch_account", session::switch_account),
      bind<pp::SessionSetLimitContinueParams>("session.set_limit_continue", session::set_limit_continue),
      bind<pp::SessionSetApprovalModeParams>("session.set_approval_mode", session::set_approval_mode),
      bind<pp::SessionArchiveParams>("session.archive", session::archive),
      bind<pp::SessionDeleteParams>("session.delete", session::remove),

      bind<pp::ReviewDiffParams>("review.diff", review::diff),
      bind<pp::ReviewSendParams>("review.send", review::send),
      bind<pp::ReviewListParams>("review.list", review::list),
      bind<NoParams>("review.queue", review::queue),
      bind<pp::ReviewForwardParams>("review.forward", review::forward),
      bind<pp::ReviewDispatchParams>("review.dispatch", review::dispatch),
      bind<pr::ReviewCommentAddParams>("review.comment_add", review::comment_add),
      bind<pp::ReviewCommentListParams>("review.comment_list", review::comment_list),
      bind<pp::ReviewCommentDeleteParams>("review.comment_delete", review::comment_delete),
      bind<pp::SessionSetReviewedParams>("session.set_reviewed", review::set_reviewed),

      bind<NoParams>("workspace.list", workspace::list),
      bind<pp::WorkspaceAddParams>("workspace.add", workspace::add),
      bind<pp::WorkspaceSetLabelParams>("workspace.set_label", workspace::set_label),
      bind<pp::WorkspaceSetHiddenParams>("workspace.set_hidden", workspace::set_hidden),

      bind<pp::WorktreeListParams>("worktree.list", worktree::list),
      bind<pp::WorktreeListParams>("worktree.hidden", worktree::hidden),
      bind<pp::WorktreeListParams>("worktree.unattached", worktree::unattached),
      bind<pp::WorktreeDiffParams>("worktree.diff", worktree::diff),
      bind<pp::WorktreeChoiceParams>("worktree.choice", worktree::choice),
      bind<pp::WorktreeMergeParams>("worktree.merge", worktree::merge),
      bind<pp::WorktreeCreateParams>("worktree.create", worktree::create),
      bind<pp::WorktreeRemoveParams>("worktree.remove", worktree::remove),

      bind<pp::GitCommitParams>("git.commit", git::commit),
      bind<pp::GitPathParams>("git.push", git::push),
      bind<pp::GitPathParams>("git.forge", git::forge_facts),
      bind<pp::GitPathParams>("git.pr.status", git::pr_status),
      bind<pp::GitPrCreateParams>("git.pr.create", git::pr_create),

      bind<pp::IssueStatusParams>("issue.status", issue::status),
      bind<pp::IssueListParams>("issue.list", issue::list),
      bind<pp::IssueGetParams>("issue.get", issue::get),

      bind<NoParams>("approval.pending", approval::pending),
      bind<pp::ApprovalRespondParams>("approval.respond", approval::respond),

      bind<pp::ListParams>("port.list", port::list, port::net_enabled),

      bind<pp::FsListParams>("fs.list", files::list),
      bind<pp::FsSearchParams>("fs.search", files::search),
      bind<pp::FsMkdirParams>("fs.mkdir", files::mkdir),

      bind<pp::UsageSummaryParams>("usage.summary", usage::summary),
      bind<NoParams>("usage.settings", usage::settings),
      bind<pp::UsageSetSettingsParams>("usage.set_settings", usage::set_settings),

      bind<NoParams>("task.list", task::list),
      bind<pp::TaskGetParams>("task.get", task::get),
      bind<pp::TaskCreateParams>("task.create", task::create),
      bind<pp::TaskStartParams>("task.start", task::start),
      bind<pp::TaskRetryParams>("task.retry", task::retry),
      bind<pp::TaskCancelParams>("task.cancel", task::cancel),

      bind<pp::CapabilitiesGetParams>("capabilities.get", capabilities::get),

      bind<pp::PushRegisterParams>("push.register", push::register_device),
      bind<pp::PushUnregisterParams>("push.unregister", push::unregister),
      bind<NoParams>("push.list", push::list),
      bind<pp::PushSetDeviceMutedParams>("push.set_device_muted", push::set_device_muted),
      bind<pp::PushMuteParams>("push.mute", push::mute),
      bind<pp::PushPresenceParams>("push.presence", push::presence),
      bind<NoParams>("push.test", push::test),

      bind<pp::SlackSetParams>("slack.set", slack::set),
      bind<NoParams>("slack.clear", slack::clear),
      bind<NoParams>("slack.status", slack::status),
      bind<NoParams>("slack.test", slack::test),

      bind<NoParams>("agents.list", agents::list),
      bind<NoParams>("acp.agents", agents::acp),

      bind<json::Value>("harness.status", harness::status, &json::kWhole),
      bind<pp::HarnessAuthSetParams>("harness.auth_set", harness::auth_set),
      bind<pp::HarnessAuthClearParams>("harness.auth_clear", harness::auth_clear),
      bind<pp::HarnessAuthLoginParams>("harness.auth_login", harness::auth_login),
      bind<pp::HarnessAuthLogoutParams>("harness.auth_logout", harness::auth_logout),
      bind<NoParams>("harness.auth_login_status", &::qz::harness::Logins::status),
      bind<pp::HarnessUsageParams>("harness.usage", harness::usage),
      bind<pp::HarnessInstallParams>("harness.install", harness::install),
      bind<pp::HarnessInstallParams>("harness.uninstall", harness::uninstall),
      bind<NoParams>("harness.install_status", harness::install_status),
      bind<NoParams>("harness.uninstall_status", harness::uninstall_status),
      bind<pp::HarnessModelsParams>("harness.models", harness::models),
      bind<pp::HarnessAccountsAddParams>("harness.accounts_add", harness::accounts_add),
      bind<pp::HarnessAccountsListParams>("harness.accounts_list", harness::accounts_list),
      bind<pp::HarnessAccountParams>("harness.accounts_remove", harness::accounts_remove),
      bind<pp::HarnessAccountParams>("harness.accounts_set_default", harness::accounts_set_default),

      bind<pp::GatewayUpdateParams>("gateway.update", gateway::update),
      bind<NoParams>("gateway.update_status", gateway::update_status),
      bind<pp::GatewayUploadBeginParams>("gateway.upload_begin", gateway::upload_begin),
      bind<pp::GatewayUploadChunkParams>("gateway.upload_chunk", gateway::upload_chunk),
      bind<pp::GatewayInstallUploadParams>("gateway.install_upload", gateway::install_upload),
      bind<NoParams>("skills.list", skills::list),
      bind<pp::SkillsFetchParams>("skills.fetch", skills::fetch),
      bind<NoParams>("skills.fetch_status", skills::fetch_status),
      bind<pp::SkillsStageParams>("skills.stage", skills::stage),
      bind<pp::SkillsAdoptParams>("skills.adopt", skills::adopt),
      bind<pp::SkillsExportParams>("skills.export", skills::export_skill),
      bind<pp::SkillsCommitParams>("skills.commit", skills::commit),
      bind<pp::SkillsRemoveParams>("skills.remove", skills::remove),
      bind<pp::SkillsInstallParams>("skills.install", skills::install),
      bind<NoParams>("skills.mcp_list", skills::mcp_list),
      bind<pp::SkillsMcpAddParams>("skills.mcp_add", skills::mcp_add),
      bind<pp::SkillsMcpLinkParams>("skills.mcp_link", skills::mcp_link),
      bind<pp::SkillsMcpRemoveParams>("skills.mcp_remove", skills::mcp_remove),

      // Collaboration: identity, status and chat trees; settings; links, pairing and tokens.
      by_caller<pp::CollabWhoamiParams>("collab.whoami", collab::whoami),
      by_caller<NoParams>("collab.status", collab::status),
      by_caller<pp::CollabTreeParams>("collab.tree", collab::tree),
      by_caller<pp::CollabChildrenOfParams>("collab.children_of", collab::children_of),
      by_caller<NoParams>("collab.settings", collab::settings),
      by_caller<pp::CollabSetSettingsParams>("collab.set_settings", collab::set_settings),
      by_caller<NoParams>("collab.links", collab::links),
      by_caller<pp::CollabSetLinkParams>("collab.set_link", collab::set_link),
      by_caller<pp::CollabRemoveLinkParams>("collab.remove_link", collab::remove_link),
      by_caller<NoParams>("collab.pairing", collab::pairing),
      by_caller<pp::CollabMintTokenParams>("collab.mint_token", collab::mint_token),
      // Collaboration: messages.
      by_caller<pp::CollabSendParams>("collab.send", collab::send),
      by_caller<pp::CollabSetReceptionParams>("collab.set_reception", collab::set_reception),
      by_caller<pp::CollabMessageStatusParams>("collab.message_status", collab::message_status),
      by_caller<pp::CollabDeliveryUpdateParams>("collab.delivery_update", collab::delivery_update),
      // Collaboration: cancel and dispatch.
      by_caller<pp::CollabCancelParams>("collab.cancel", collab::cancel),
      by_caller<pp::CollabDispatchParams>("collab.dispatch", collab::dispatch),
      // Collaboration: reading chats, listing chats and agents, outside agents and runtime tools.
      by_caller<pp::CollabTranscriptParams>("collab.transcript", collab::transcript_method),
      by_caller<pp::CollabReadParams>("collab.read", collab::read_method),
      by_caller<pp::CollabChatsParams>("collab.chats", collab::chats_method),
      by_caller<pp::CollabAgentsParams>("collab.agents", collab::agents_method),
      by_caller<pp::CollabAttachParams>("collab.attach", collab::attach_method),
      by_caller<pp::CollabToolsParams>("collab.tools", collab::tools_method),
      by_caller<json::Value>("collab.call", call_through_table, &collab::kCallShape),
      // Collaboration: the wait and its acknowledgements.
      by_caller<pp::CollabWaitParams>("collab.wait", collab::wait),
      by_caller<pp::CollabAckParams>("collab.ack", collab::ack),
  };
  return rows;
}

}  // namespace

std::span<const Method> methods() { return table(); }

const Method* find_method(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Method*> out;
    for (const Method& m : table()) out.emplace(m.name, &m);
    return out;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

rt::awaitable<Outcome> handle(RequestCtx ctx, std::string method, json::Value params) {
  const Method* m = find_method(method);
  if (!m || m->by_connection()) co_return unknown_method(method);
  auto op = m->run(std::move(ctx), params);
  Outcome out = co_await std::move(op);
  co_return out;
}

namespace {

wire::Response response_of(std::uint64_t id, Outcome out) {
  wire::Response r;
  r.id = id;
  if (!out.ok()) r.error = out.failure();
  else if (auto text = out.take_text()) r.result_text = std::move(text);
  else r.result = std::move(out.result());
  return r;
}

rt::awaitable<wire::Response> respond_when_done(std::uint64_t id, rt::awaitable<Outcome> op) {
  Outcome out = co_await std::move(op);
  co_return response_of(id, std::move(out));
}

}  // namespace

Dispatched dispatch_now(wire::Request request, RequestCtx ctx) {
  const Method* m = find_method(request.method);
  if (!m || m->by_connection()) return response_of(request.id, unknown_method(request.method));
  if (m->gate)
    if (auto refused = m->gate()) return response_of(request.id, Outcome(std::move(*refused)));
  Started started = m->start(std::move(ctx), request.params);
  if (auto* now = std::get_if<Outcome>(&started)) return response_of(request.id, std::move(*now));
  return respond_when_done(request.id, std::move(std::get<rt::awaitable<Outcome>>(started)));
}

rt::awaitable<wire::Response> dispatch(wire::Request request, RequestCtx ctx) {
  auto op = handle(ctx, request.method, std::move(request.params));
  Outcome out = co_await std::move(op);
  co_return response_of(request.id, std::move(out));
}

}  // namespace qz::rpc
