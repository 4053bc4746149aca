#pragma once
// The phones' store: push devices, by hand or from the account, and per-chat push mutes.
// Blocking and locking as store.hpp says.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/rows.hpp"
#include "core/db/store.hpp"
#include "support/error.hpp"

namespace qz::core::db {

class PushStore : public Store {
 public:
  explicit PushStore(std::shared_ptr<Db> db) : Store(std::move(db)) {}

  Result<bool> push_muted(std::string_view session_id);
  Result<void> set_push_mute(std::string_view session_id, bool muted);
  Result<std::vector<std::string>> list_push_mutes();
  Result<std::vector<PushDeviceRow>> list_push_devices();
  Result<void> upsert_push_device(const PushDeviceRow& device);
  Result<bool> set_push_device_muted(std::string_view device_id, bool muted);
  Result<bool> delete_push_device(std::string_view device_id);
  // Applies the account's device list as a whole; true when it wrote anything.
  Result<bool> sync_account_push_devices(const std::vector<PushDeviceRow>& devices);
  Result<std::uint64_t> delete_account_push_devices();
};

}  // namespace qz::core::db
