#pragma once
// The keys of the database's setting table and the rule by which each is read. Values are JSON text.
// A missing row, a failed read and text outside a key's values all give the key's fallback.

#include <optional>
#include <string>
#include <string_view>

namespace qz::core::db {

class Db;

inline constexpr std::string_view kKeepAwakeKey = "keep_awake";
inline constexpr std::string_view kContinueAtResetKey = "limits.continue_at_reset";
inline constexpr std::string_view kSwitchAccountsOnLimitKey = "limits.switch_accounts_on_limit";

// "while_agents_run", "always" or "never": the stored JSON string when it names one, else "while_agents_run".
std::string_view keep_awake_from(const std::optional<std::string>& stored);
// On unless the stored text is exactly "false".
bool continue_at_reset_from(const std::optional<std::string>& stored);
// On only when the stored text is exactly "true".
bool switch_accounts_on_limit_from(const std::optional<std::string>& stored);

std::string_view read_keep_awake(Db& db);
bool read_continue_at_reset(Db& db);
bool read_switch_accounts_on_limit(Db& db);

}  // namespace qz::core::db
