/*
 * Builds harness adapters, resolves and lists the accounts a harness can run under, and forwards
 * setup waits, boot summaries and item presentation to the code that does them. Account questions
 * rest on two lookups, the held credential and the stored accounts, which report none here, so the
 * login is what remains. Collaboration, push and account usage answer with empty values, errors or
 * no work. Setup calls depend on a setups object that may be absent.
 */
#include "daemon/engine/services/services.hpp"

#include <fmt/format.h>

#include "adapters/agents/def.hpp"
#include "adapters/setup/install.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/boot/summary.hpp"
#include "daemon/presentation/items.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

// The empty set is built once, on the first call, and shared from then on; initialising a
// function's static is thread-safe, and the const element type keeps holders from changing it for
// each other.
std::shared_ptr<const adapters::harness::Families> Services::harness_families() {
  static const auto none = std::make_shared<const adapters::harness::Families>();
  return none;
}

// Builds the adapter without collaboration settings. The grant carries a null lease, so code that
// holds a grant must not assume there is a lease to look into.
rt::awaitable<Result<AdapterGrant>> Services::adapter_for(protocol::ids::Harness harness, EnvPairs env) {
  auto building = adapters::harness::build_runtime(harness, std::move(env), std::nullopt, harness_families());
  auto built = co_await std::move(building);
  if (!built.ok()) co_return std::move(built).error();
  co_return AdapterGrant{std::move(*built), nullptr};
}

// Same construction as for a grant, but the caller supplies the collaboration settings and gets
// the bare adapter or the build error unchanged.
rt::awaitable<Result<std::shared_ptr<adapters::Adapter>>> Services::build_runtime(
    protocol::ids::Harness harness, EnvPairs env, std::optional<adapters::RuntimeCollab> collab) {
  auto building = adapters::harness::build_runtime(harness, std::move(env), std::move(collab), harness_families());
  auto built = co_await std::move(building);
  co_return built;
}

bool Services::collab_enabled() { return false; }

std::optional<std::string> Services::mint_chat_token(const std::string&) { return std::nullopt; }
void Services::revoke_chat_token(const std::string&) {}

// Each call makes a new object, so nothing recorded in one is visible through the next.
std::shared_ptr<LinkTokens> Services::link_tokens() { return std::make_shared<LinkTokens>(); }

// Null means there is no collaboration, in line with collab_enabled being false; test the pointer
// before using it.
std::shared_ptr<collab::Collab> Services::collab() { return nullptr; }

EnvPairs Services::account_env(std::string_view, const std::optional<std::string>&) { return {}; }

// Has three outcomes: an account id, success with no id, or an error. On a harness without account
// methods "login" succeeds with no id and any other name is refused; on one with methods "login"
// comes back as an id itself.
Result<std::optional<std::string>> Services::resolve_account(std::string_view harness_id, std::string_view requested) {
  if (adapters::setup::account_methods(harness_id).empty()) {
    if (requested == "login") return std::optional<std::string>();
    return invalid_params(fmt::format("`{}` runs on one account; there is no `{}`", harness_id, requested));
  }
  if (requested == "login") return std::optional<std::string>("login");
  // The two fixed names are tested before the stored accounts, so a stored account with the id
  // "login" could not take its place. "held" counts only while a held credential exists, and
  // otherwise is looked up like any other id.
  if (requested == "held" && held_method(harness_id)) return std::optional<std::string>("held");
  // If the accounts cannot be read, the request ends in the same refusal as an unknown id.
  auto stored = read_accounts(harness_id);
  if (stored.ok())
    for (const auto& a : *stored)
      if (a.id == requested) return std::optional<std::string>(a.id);
  return invalid_params(fmt::format("no account `{}` for `{}`", requested, harness_id));
}

// Searches the full listing, so the fixed entries have names too: "login" gives "Your login". No
// name comes back both for an unknown id and for a listing that failed.
std::optional<std::string> Services::account_name(std::string_view harness_id, std::string_view account_id) {
  auto listing = accounts_list(harness_id);
  if (!listing.ok()) return std::nullopt;
  for (const auto& a : *listing)
    if (a.id == account_id) return a.name;
  return std::nullopt;
}

// The login always comes first, then the held credential if there is one, then the stored accounts
// in the order they were read.
Result<std::vector<AccountEntry>> Services::accounts_list(std::string_view harness_id) {
  std::vector<AccountEntry> out{AccountEntry{"login", "Your login", std::nullopt}};
  if (auto method = held_method(harness_id)) out.push_back(AccountEntry{"held", "Held credential", method});
  QZ_TRY(auto stored, read_accounts(harness_id));
  for (auto& a : stored) out.push_back(AccountEntry{std::move(a.id), std::move(a.name), std::move(a.method)});
  return out;
}

std::optional<std::string> Services::held_method(std::string_view) { return std::nullopt; }

Result<std::vector<StoredAccount>> Services::read_accounts(std::string_view) { return std::vector<StoredAccount>{}; }

rt::awaitable<Result<AccountUsage>> Services::account_usage(std::string harness_id, std::string) {
  co_return Error(ErrorKind::unavailable, "account usage of `" + harness_id + "` is not available in this build");
}

void Services::push_on_event(const std::string&, const protocol::events::EventPayload&, std::uint64_t, std::uint64_t) {}

void Services::delivery_kick(const std::string&) {}

rt::awaitable<Result<void>> Services::wait_setup(std::string session_id) {
  // Without a setups object there is nothing to wait for, so the chat may go on at once. Otherwise
  // the outcome of the wait, failure included, is passed on as it is.
  if (!setups_) co_return ok();
  auto waiting = setups_->wait(std::move(session_id));
  auto r = co_await std::move(waiting);
  co_return r;
}

void Services::refresh_boot_summary(const std::filesystem::path& session_dir, const std::string& workspace,
                                    const std::string& session_id, const core::eventlog::LogCheckpoint& checkpoint) {
  boot::refresh(session_dir, workspace, session_id, checkpoint);
}

void Services::note_account_limits(const std::string&, const std::optional<std::string>&,
                                   const protocol::events::UsageInfo&) {}

void Services::present_item(protocol::items::ItemPayload& item) { item_presentation::normalize_item(item); }

void Services::present_diff(protocol::items::UnifiedDiff& diff, std::string_view path) {
  item_presentation::normalize_diff(diff, path);
}

// The reference is to a member and lives only as long as this object.
turns::ChatReferenceAccess& Services::chat_access() { return no_collab_; }

void Services::resume_reception(const std::string&) {}

void Services::pause_reception(const std::string&) {}

void Services::refresh_models(const std::string&) {}

// Looks the agent up by its full id. Fields the definition does not provide stay at their
// defaults, so a known agent without a registry entry has a display name but no description or
// notes from here.
protocol::agents::AgentInfo Services::agent_info(std::string_view agent_id) {
  protocol::agents::AgentInfo info;
  info.id = std::string(agent_id);
  if (const auto* def = adapters::agents::find(agent_id)) {
    info.display_name = std::string(def->display_name);
    if (const auto* reg = def->registry()) {
      info.description = std::string(reg->description);
      info.notes = std::string(reg->notes);
    }
    if (def->subscription_url) info.subscription_url = std::string(*def->subscription_url);
  } else {
    std::string_view shown = agent_id;
    // Only the shown name loses the prefix: "acp:foo" is displayed as "foo", while the id set
    // above keeps all of it, so it still matches what the caller asked for.
    if (shown.starts_with("acp:")) shown.remove_prefix(4);
    info.display_name = std::string(shown);
  }
  return info;
}

rt::awaitable<void> Services::end_chat_terminals(std::string) { co_return; }

void Services::forget_setup(const std::string& session_id) {
  // Has the same guard as the wait: with no setups object there is no status to drop.
  if (setups_) setups_->forget(session_id);
}

rt::awaitable<void> Services::collab_chat_gone(std::string, bool) { co_return; }

rt::awaitable<Services::DispatchAnswer> Services::dispatch_chat(protocol::session::SessionMeta,
                                                               protocol::params::CollabDispatchParams) {
  // The refusal is returned as an ordinary answer value, so callers find it by inspecting the
  // answer and not by catching an exception.
  co_return wire::RpcError{-32000, "collaboration dispatch is not available in this build"};
}

rt::awaitable<void> Services::stop_runtimes() { co_return; }

rt::awaitable<void> Services::close_peers() { co_return; }

}  // namespace qz::engine
