#pragma once
// The phones and muted chats as clients manage them: registering a phone (source "direct"), removing and
// muting phones, muting chats, the list clients see (grant and key left out), and the test push to every
// phone. The synchronous operations block (SQLite): run them on the blocking pool. Failures are worded for
// the client: invalid_params for refused input, not_found for an unknown phone, io for storage ("{what}:
// {storage error's outer phrase}").

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/push/payload.hpp"
#include "protocol/params/account_push_slack.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::core::db {
class PushStore;
}

namespace qz::push {

struct PushDevice {
  std::string device_id;
  std::string platform;
  std::string label;
  std::string host_id;
  bool muted = false;
  std::int64_t created_at_ms = 0;
  bool via_account = false;
  bool operator==(const PushDevice&) const = default;
};
QZ_JSON_RECORD(PushDevice, (device_id, platform, label, host_id, muted, created_at_ms, via_account))

struct DeviceList {
  std::vector<PushDevice> devices;          // oldest first
  std::vector<std::string> muted_sessions;  // ascending
  bool operator==(const DeviceList&) const = default;
};
QZ_JSON_RECORD(DeviceList, (devices, muted_sessions))

Result<DeviceList> list(core::db::PushStore& db);
// Checks the registration (platform, device_id and grant, key), stores it and answers the list. A phone the
// account provides stays as the account gave it.
Result<DeviceList> register_device(core::db::PushStore& db, const protocol::params::PushRegisterParams& p);
// Whether a row was removed; the device_id as sent.
Result<bool> unregister(core::db::PushStore& db, const std::string& device_id);
Result<DeviceList> set_device_muted(core::db::PushStore& db, const std::string& device_id, bool muted);
Result<void> mute(core::db::PushStore& db, const std::string& session_id, bool muted);
// The test notification to every phone, muted or not, one after another; fails only when the phones
// cannot be read.
rt::awaitable<Result<std::vector<PushOutcome>>> send_test(std::shared_ptr<core::db::PushStore> db);

// The daemon's phones and muted chats: the operations above over the database it was made with. Blocks as
// they do.
class Devices {
 public:
  explicit Devices(std::shared_ptr<core::db::PushStore> db);

  Result<DeviceList> list();
  Result<DeviceList> register_device(const protocol::params::PushRegisterParams& p);
  Result<bool> unregister(const std::string& device_id);
  Result<DeviceList> set_device_muted(const std::string& device_id, bool muted);
  Result<void> mute(const std::string& session_id, bool muted);
  rt::awaitable<Result<std::vector<PushOutcome>>> send_test();

 private:
  const std::shared_ptr<core::db::PushStore> db_;
};

}  // namespace qz::push
