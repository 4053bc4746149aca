#include "daemon/harness/auth/accounts.hpp"

#include <algorithm>
#include <mutex>

#include "adapters/agents/def.hpp"
#include "adapters/setup/install.hpp"
#include "core/settings/harness_accounts.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::harness_auth {

namespace fsys = std::filesystem;
namespace ha = protocol::harness_auth;
namespace st = adapters::setup::store;

namespace {

constexpr std::string_view kLogTarget = "qz::harness_auth";
constexpr std::size_t kMaxName = 40;

Error account_refusal(std::string message) { return Error(ErrorKind::invalid_params, std::move(message)); }

Result<ha::AccountStore> load_store(const fsys::path& data_dir, std::string_view harness) {
  auto read = core::settings::harness_accounts::read_accounts(data_dir, store_id(harness));
  if (!read.ok()) return Error(ErrorKind::other, read.error().message());
  return std::move(*read);
}

Result<void> save_store(const fsys::path& data_dir, std::string_view harness, const ha::AccountStore& s) {
  auto written = core::settings::harness_accounts::write_accounts(data_dir, store_id(harness), s);
  if (!written.ok()) return Error(ErrorKind::other, written.error().message());
  return ok();
}

bool has_stored(const ha::AccountStore& s, std::string_view id) {
  return std::any_of(s.accounts.begin(), s.accounts.end(), [&](const ha::StoredAccount& a) { return a.id == id; });
}

bool valid_name(std::string_view name) {
  if (name.empty() || !text::is_valid_utf8(name)) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = text::decode_utf8(name, i);
    if (c.cp <= 0x1F || (c.cp >= 0x7F && c.cp <= 0x9F)) return false;
    ++chars;
    i += c.len;
  }
  return chars <= kMaxName;
}

// The variables of the harness's held-env account methods.
std::vector<std::string> account_vars(std::string_view harness) {
  std::vector<std::string> out;
  for (const auto* m : adapters::setup::account_methods(harness))
    if (const auto* env = std::get_if<st::Env>(&m->store)) out.emplace_back(env->var);
  return out;
}

}  // namespace

std::string default_account(const fsys::path& data_dir, std::string_view harness, const ha::AccountStore& store) {
  const bool held = held_method(data_dir, harness).has_value();
  const std::string chosen = store.default_.value_or("");
  if (chosen == "login") return "login";
  if (chosen != "held" && !chosen.empty() && has_stored(store, chosen)) return chosen;
  return held ? "held" : "login";
}

std::optional<std::string> default_account_of(const fsys::path& data_dir, std::string_view harness) {
  if (adapters::setup::account_methods(harness).empty()) return std::nullopt;
  auto loaded = load_store(data_dir, harness);
  if (!loaded.ok()) return std::nullopt;
  return default_account(data_dir, harness, *loaded);
}

Result<AccountsList> accounts_list(const fsys::path& data_dir, std::string_view harness) {
  auto row = harness_row(harness);
  if (!row.ok()) return std::move(row).error();
  const adapters::HarnessDef& def = **row;
  const auto methods = adapters::setup::account_methods(harness);
  ha::AccountStore store;
  if (!methods.empty()) {
    auto loaded = load_store(data_dir, harness);
    if (!loaded.ok()) return std::move(loaded).error();
    store = std::move(*loaded);
  }
  AccountsList out;
  out.harness = std::string(harness);
  for (const auto* m : methods) out.methods.emplace_back(m->id);
  if (methods.empty() && !def.single_reason.empty()) out.single_reason = std::string(def.single_reason);
  out.accounts.push_back(AccountEntry{"login", "Your login", "own_login", std::nullopt});
  if (auto held = held_method(data_dir, harness)) {
    std::string label = *held;
    for (const auto& m : def.auth_methods)
      if (m.id == *held) label = std::string(m.label);
    out.accounts.push_back(AccountEntry{"held", label, "held", *held});
  }
  for (const auto& a : store.accounts) out.accounts.push_back(AccountEntry{a.id, a.name, "named", a.method});
  out.default_account = default_account(data_dir, harness, store);
  if (def.logout_command) out.logout_command = std::string(*def.logout_command);
  return out;
}

Result<void> add_account(const fsys::path& data_dir, std::string_view harness, std::string_view name,
                         std::string_view method, std::string_view secret) {
  auto row = harness_row(harness);
  if (!row.ok()) return std::move(row).error();
  const auto methods = adapters::setup::account_methods(harness);
  if (methods.empty()) return account_refusal("`" + std::string(harness) + "` runs on one account");
  const adapters::setup::HarnessAuthMethod* chosen = nullptr;
  std::string ids;
  for (const auto* m : methods) {
    if (m->id == method) chosen = m;
    ids += (ids.empty() ? "" : ", ") + std::string(m->id);
  }
  if (chosen == nullptr)
    return account_refusal("`" + std::string(method) + "` can't be an account of `" + std::string(harness) +
                           "` (expected one of: " + ids + ")");
  const std::string_view trimmed_name = text::trim(name);
  if (!valid_name(trimmed_name))
    return account_refusal("an account name is 1–" + std::to_string(kMaxName) + " characters on one line");
  const SecretKind kind = kind_of(*chosen);
  if (kind == SecretKind::login_flow) return account_refusal("`" + std::string(method) + "` is not a paste method");
  auto checked = validate_secret(secret, kind);
  if (!checked.ok()) return std::move(checked).error();
  std::lock_guard lock(writer_lock());
  auto loaded = load_store(data_dir, harness);
  if (!loaded.ok()) return std::move(loaded).error();
  auto& store = *loaded;
  store.accounts.push_back(
      ha::StoredAccount{"a-" + text::uuid_v4().substr(0, 8), std::string(trimmed_name), std::string(method), *checked});
  return save_store(data_dir, harness, store);
}

Result<void> remove_account(const fsys::path& data_dir, std::string_view harness, std::string_view account) {
  auto row = harness_row(harness);
  if (!row.ok()) return std::move(row).error();
  std::lock_guard lock(writer_lock());
  auto loaded = load_store(data_dir, harness);
  if (!loaded.ok()) return std::move(loaded).error();
  auto& store = *loaded;
  const auto removed = std::erase_if(store.accounts, [&](const ha::StoredAccount& a) { return a.id == account; });
  if (removed == 0)
    return account_refusal("no account `" + std::string(account) + "` for `" + std::string(harness) + "`");
  if (store.default_ == account) store.default_.reset();
  return save_store(data_dir, harness, store);
}

Result<void> set_default(const fsys::path& data_dir, std::string_view harness, std::string_view account) {
  if (adapters::setup::account_methods(harness).empty())
    return account_refusal("`" + std::string(harness) + "` runs on one account");
  std::lock_guard lock(writer_lock());
  auto loaded = load_store(data_dir, harness);
  if (!loaded.ok()) return std::move(loaded).error();
  auto& store = *loaded;
  const bool known = account == "login" || (account == "held" && held_method(data_dir, harness)) ||
                     (account != "held" && has_stored(store, account));
  if (!known) return account_refusal("no account `" + std::string(account) + "` for `" + std::string(harness) + "`");
  store.default_ = std::string(account);
  return save_store(data_dir, harness, store);
}

EnvList account_env(const fsys::path& data_dir, std::string_view harness, const std::optional<std::string>& account) {
  EnvList held = extra_env_for(data_dir, harness);
  if (!account || adapters::setup::account_methods(harness).empty()) return held;
  std::string chosen = *account;
  if (chosen != "login" && chosen != "held") {
    auto loaded = load_store(data_dir, harness);
    if (!loaded.ok()) {
      log::warn(kLogTarget, "reading the accounts store failed; spawning on the held credential",
                {log::kv("error", loaded.error().message())});
      return held;
    }
    const auto& store = *loaded;
    if (!has_stored(store, chosen)) {
      const std::string fallback = default_account(data_dir, harness, store);
      log::warn(kLogTarget, "a chat's account no longer exists; spawning on the default",
                {log::kv("account", chosen), log::kv("fallback", fallback)});
      chosen = fallback;
    }
  }
  if (chosen == "held") return held;
  const auto vars = account_vars(harness);
  std::erase_if(held, [&](const auto& kv) { return std::find(vars.begin(), vars.end(), kv.first) != vars.end(); });
  if (chosen == "login") return held;
  auto loaded = load_store(data_dir, harness);
  if (const auto* store = loaded.ok() ? &*loaded : nullptr)
    for (const auto& a : store->accounts)
      if (a.id == chosen)
        for (const auto* m : adapters::setup::account_methods(harness))
          if (m->id == a.method)
            if (const auto* env = std::get_if<st::Env>(&m->store)) held.emplace_back(std::string(env->var), a.secret);
  return held;
}

}  // namespace qz::harness_auth
