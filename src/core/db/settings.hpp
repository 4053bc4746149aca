#pragma once
// The settings' store (the setting table), its keys and the rule by which each is read. Values are JSON
// text. A missing row, a failed read and text outside a key's values all give the key's fallback. Blocking
// and locking as store.hpp says.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/store.hpp"
#include "support/error.hpp"

namespace qz::core::db {

class SettingStore : public Store {
 public:
  explicit SettingStore(std::shared_ptr<Db> db) : Store(std::move(db)) {}

  Result<std::optional<std::string>> get_setting(std::string_view key);
  Result<void> set_setting(std::string_view key, std::string_view value);
};

inline constexpr std::string_view kKeepAwakeKey = "keep_awake";
inline constexpr std::string_view kContinueAtResetKey = "limits.continue_at_reset";
inline constexpr std::string_view kSwitchAccountsOnLimitKey = "limits.switch_accounts_on_limit";

// "while_agents_run", "always" or "never": the stored JSON string when it names one, else "while_agents_run".
std::string_view keep_awake_from(const std::optional<std::string>& stored);
// On unless the stored text is exactly "false".
bool continue_at_reset_from(const std::optional<std::string>& stored);
// On only when the stored text is exactly "true".
bool switch_accounts_on_limit_from(const std::optional<std::string>& stored);

std::string_view read_keep_awake(SettingStore& db);
bool read_continue_at_reset(SettingStore& db);
bool read_switch_accounts_on_limit(SettingStore& db);

}  // namespace qz::core::db
