/*
 * Lets clients manage phones and muted chats, and sends the test push. The free functions do the
 * work on a store passed in, and Devices forwards to them with the store it holds. Operations that
 * change a phone's registration or mute write first and then answer with the whole list read
 * afresh, while storage errors are reworded on the way out.
 */
#include "daemon/push/devices.hpp"

#include "core/db/push.hpp"
#include "core/paths.hpp"
#include "daemon/notify/host_label.hpp"
#include "daemon/push/deliver.hpp"
#include "support/rt/task.hpp"
#include "support/text.hpp"

namespace qz::push {

namespace {

// The storage error's outer phrase after the operation's own.
Error storage(std::string_view what, const Error& e) {
  // Takes only one phrase of the error: its first context, or its message when it has no contexts.
  const std::string& top = e.contexts().empty() ? e.message() : e.contexts().front();
  return Error(ErrorKind::io, std::string(what) + ": " + top);
}

// Filled by position, so the order must follow PushDevice's fields. The grant and the key are left
// out here, which keeps them from clients.
PushDevice shown(const core::db::PushDeviceRow& row) {
  return {row.device_id, row.platform, row.label, row.host_id, row.muted, row.created_at, row.source == "account"};
}

}  // namespace

Result<DeviceList> list(core::db::PushStore& db) {
  auto rows = db.list_push_devices();
  if (!rows.ok()) return storage("listing push devices", rows.error());
  DeviceList out;
  for (const auto& row : *rows) out.devices.push_back(shown(row));
  auto mutes = db.list_push_mutes();
  // A failure here discards the phones already read: the answer is the full list or an error,
  // never half.
  if (!mutes.ok()) return storage("listing push mutes", mutes.error());
  out.muted_sessions = std::move(*mutes);
  return out;
}

Result<DeviceList> register_device(core::db::PushStore& db, const protocol::params::PushRegisterParams& p) {
  if (p.platform != "ios" && p.platform != "android")
    return Error(ErrorKind::invalid_params, "platform must be ios or android");
  // The trimmed form is what gets stored: " p1 " is kept as "p1", and later calls must name the
  // phone that way, since they pass the device_id on unchanged.
  const std::string device_id(text::trim(p.device_id));
  const std::string grant(text::trim(p.grant));
  if (device_id.empty() || grant.empty()) return Error(ErrorKind::invalid_params, "device_id and grant are required");
  auto key = decode_pubkey(p.device_pubkey);
  if (!key) return Error(ErrorKind::invalid_params, "device_pubkey must be 32 bytes of base64");

  core::db::PushDeviceRow row;
  row.device_id = device_id;
  row.platform = p.platform;
  row.grant = grant;
  row.pubkey.assign(key->begin(), key->end());
  row.label = std::string(text::trim(p.label));
  row.host_id = std::string(text::trim(p.host_id));
  row.source = "direct";
  row.muted = false;
  row.created_at = static_cast<std::int64_t>(core::now_ms());
  // All checks come before this write, so refused input changes nothing. Once it succeeds the
  // phone is stored, even if reading the list afterwards fails and the caller gets an error.
  if (auto stored = db.upsert_push_device(row); !stored.ok()) return storage("registering push device", stored.error());
  return list(db);
}

Result<bool> unregister(core::db::PushStore& db, const std::string& device_id) {
  auto removed = db.delete_push_device(device_id);
  if (!removed.ok()) return storage("removing push device", removed.error());
  // False means no such row, which is an answer here and not an error, unlike in set_device_muted.
  return *removed;
}

Result<DeviceList> set_device_muted(core::db::PushStore& db, const std::string& device_id, bool muted) {
  auto matched = db.set_push_device_muted(device_id, muted);
  if (!matched.ok()) return storage("muting push device", matched.error());
  if (!*matched) return Error(ErrorKind::not_found, "no push device " + device_id);
  return list(db);
}

Result<void> mute(core::db::PushStore& db, const std::string& session_id, bool muted) {
  if (auto set = db.set_push_mute(session_id, muted); !set.ok()) return storage("muting chat", set.error());
  return {};
}

rt::awaitable<Result<std::vector<PushOutcome>>> send_test(std::shared_ptr<core::db::PushStore> db) {
  auto reading = rt::spawn_blocking([db] { return db->list_push_devices(); });
  auto rows = co_await std::move(reading);
  if (!rows.ok()) co_return storage("test push", rows.error());
  // The host_id stays empty because deliver fills in each phone's own. The fixed session_id "test"
  // also becomes the collapse_id, so a repeated test replaces the earlier one on the phone.
  const PushPayload payload{"",     host_label(),        "test",
                            "test", "Test notification", "Pushes from this machine reach this phone."};
  std::vector<PushOutcome> out;
  for (auto& row : *rows) {
    // The payload is copied for each phone. With no relay passed, the default argument is
    // evaluated at each call, so settings installed midway apply to the phones still to come.
    auto delivering = deliver(db, std::move(row), payload);
    // A failed delivery is one more entry in the result and does not stop the loop.
    out.push_back(co_await std::move(delivering));
  }
  co_return out;
}

Devices::Devices(std::shared_ptr<core::db::PushStore> db) : db_(std::move(db)) {}

// The push:: prefix is needed in these members: a bare list would find the member function and
// hide the free one.
Result<DeviceList> Devices::list() { return push::list(*db_); }
Result<DeviceList> Devices::register_device(const protocol::params::PushRegisterParams& p) {
  return push::register_device(*db_, p);
}
Result<bool> Devices::unregister(const std::string& device_id) { return push::unregister(*db_, device_id); }
Result<DeviceList> Devices::set_device_muted(const std::string& device_id, bool muted) {
  return push::set_device_muted(*db_, device_id, muted);
}
Result<void> Devices::mute(const std::string& session_id, bool muted) { return push::mute(*db_, session_id, muted); }
rt::awaitable<Result<std::vector<PushOutcome>>> Devices::send_test() { return push::send_test(db_); }

}  // namespace qz::push
