// Push devices and per-chat push mutes. Rows that came from the account take precedence over rows a
// client registered directly.

#include <map>

#include "core/db/push.hpp"
#include "core/db/internal.hpp"

namespace qz::core::db {

namespace {

// Stores push devices keyed by device_id and the set of muted chats, where the presence of a row
// is the mute. Device registrations go through one upsert that lets account rows win, whether for
// a single device or a whole account sync. The sync compares the account's list with a snapshot of
// the table and writes only the differences, in one transaction. The helpers take the connection
// and do not lock, so the public methods that call them hold mu_ first.
constexpr const char* kDeviceSelect =
    "SELECT device_id, platform, \"grant\", pubkey, label, host_id, muted, created_at, source FROM push_device";

// The indexes follow the column order of kDeviceSelect, from device_id at 0 to source at 8; change
// the two together.
PushDeviceRow row_to_device(sql::Stmt& s) {
  PushDeviceRow d;
  d.device_id = s.text(0);
  d.platform = s.text(1);
  d.grant = s.text(2);
  d.pubkey = s.blob(3);
  d.label = s.text(4);
  d.host_id = s.text(5);
  d.muted = s.i64(6) != 0;
  d.created_at = s.i64(7);
  d.source = s.text(8);
  return d;
}

// A non-account write never overwrites an account row; muted and created_at of an existing row stay.
Result<void> device_upsert(sql::Connection& c, const PushDeviceRow& d) {
  // When the WHERE clause is false the conflict turns into no change and run still succeeds, so a
  // direct registration over an account row is dropped without an error. An account write over a
  // direct row takes it over, source included. The muted and created_at values of d count only
  // when the row is new.
  QZ_TRY(auto s, c.prepare("INSERT INTO push_device (device_id, platform, \"grant\", pubkey, label, host_id, muted, "
                           "created_at, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                           "ON CONFLICT(device_id) DO UPDATE SET platform = excluded.platform, "
                           "\"grant\" = excluded.\"grant\", pubkey = excluded.pubkey, label = excluded.label, "
                           "host_id = excluded.host_id, source = excluded.source "
                           "WHERE excluded.source = 'account' OR push_device.source <> 'account'"));
  s.bind(1, d.device_id).bind(2, d.platform).bind(3, d.grant).bind(4, sql::Blob{d.pubkey}).bind(5, d.label);
  s.bind(6, d.host_id).bind(7, d.muted).bind(8, d.created_at).bind(9, d.source);
  return s.run();
}

Result<std::int64_t> delete_device(sql::Connection& c, std::string_view device_id) {
  QZ_TRY(auto s, c.prepare("DELETE FROM push_device WHERE device_id = ?1"));
  s.bind(1, device_id);
  QZ_TRY_VOID(s.run());
  return c.changes();
}

}  // namespace

Result<bool> PushStore::push_muted(std::string_view session_id) {
  std::lock_guard lk(mu_);
  auto s = conn_.prepare("SELECT 1 FROM push_mute WHERE session_id = ?1");
  if (!s.ok()) return std::move(s).error().context("reading push mute");
  s->bind(1, session_id);
  auto row = s->step();
  if (!row.ok()) return std::move(row).error().context("reading push mute");
  return *row;
}

// Both directions can be repeated: muting a muted chat is ignored, and unmuting one that has no
// row deletes nothing.
Result<void> PushStore::set_push_mute(std::string_view session_id, bool muted) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare(muted ? "INSERT OR IGNORE INTO push_mute (session_id) VALUES (?1)"
                                     : "DELETE FROM push_mute WHERE session_id = ?1"));
  s.bind(1, session_id);
  return s.run();
}

Result<std::vector<std::string>> PushStore::list_push_mutes() {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("SELECT session_id FROM push_mute ORDER BY session_id"));
  return detail::collect(
      s, [](sql::Stmt& r) { return r.text(0); }, "listing push mutes");
}

Result<std::vector<PushDeviceRow>> PushStore::list_push_devices() {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare(std::string(kDeviceSelect) + " ORDER BY created_at"));
  return detail::collect(s, row_to_device, "listing push devices");
}

Result<void> PushStore::upsert_push_device(const PushDeviceRow& device) {
  std::lock_guard lk(mu_);
  return device_upsert(conn_, device).context("registering push device");
}

Result<bool> PushStore::set_push_device_muted(std::string_view device_id, bool muted) {
  std::lock_guard lk(mu_);
  auto s = conn_.prepare("UPDATE push_device SET muted = ?2 WHERE device_id = ?1");
  if (!s.ok()) return std::move(s).error().context("muting push device");
  s->bind(1, device_id).bind(2, muted);
  if (auto r = s->run(); !r.ok()) return std::move(r).error().context("muting push device");
  // SQLite counts a matched row even when the new value equals the old, so true means that the
  // device exists, not that its state changed.
  return conn_.changes() > 0;
}

Result<bool> PushStore::delete_push_device(std::string_view device_id) {
  std::lock_guard lk(mu_);
  auto n = delete_device(conn_, device_id);
  if (!n.ok()) return std::move(n).error().context("removing push device");
  return *n > 0;
}

Result<bool> PushStore::sync_account_push_devices(const std::vector<PushDeviceRow>& devices) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto tx, conn_.begin());
  std::map<std::string, PushDeviceRow, std::less<>> stored;
  {
    QZ_TRY(auto s, conn_.prepare(kDeviceSelect));
    QZ_TRY(auto rows, detail::collect(s, row_to_device, "reading push devices"));
    for (auto& r : rows) stored.insert_or_assign(r.device_id, std::move(r));
  }
  bool wrote = false;
  for (const PushDeviceRow& d : devices) {
    PushDeviceRow copy = d;
    // Overrides whatever source the caller filled in; the upsert lets the row win over a stored
    // one only with this value.
    copy.source = "account";
    auto it = stored.find(copy.device_id);
    // muted and created_at are left out of the comparison because the upsert would not change them
    // in an existing row. A direct row with equal fields is not skipped, since it still has to
    // become an account row.
    if (it != stored.end() && it->second.source == "account" && it->second.platform == copy.platform &&
        it->second.grant == copy.grant && it->second.pubkey == copy.pubkey && it->second.label == copy.label &&
        it->second.host_id == copy.host_id)
      continue;
    if (auto r = device_upsert(conn_, copy); !r.ok())
      return std::move(r).error().context("syncing account push device");
    wrote = true;
  }
  // Account rows absent from the new list are removed, while direct rows stay. An empty list
  // therefore removes all account rows.
  for (const auto& [id, row] : stored) {
    if (row.source != "account") continue;
    bool listed = false;
    for (const PushDeviceRow& d : devices)
      if (d.device_id == id) {
        listed = true;
        break;
      }
    if (listed) continue;
    if (auto r = delete_device(conn_, id); !r.ok()) return std::move(r).error().context("removing account push device");
    wrote = true;
  }
  // An error return before this point rolls back the writes already made, so the table never shows
  // half of a list.
  QZ_TRY_VOID(tx.commit());
  return wrote;
}

Result<std::uint64_t> PushStore::delete_account_push_devices() {
  std::lock_guard lk(mu_);
  auto s = conn_.prepare("DELETE FROM push_device WHERE source = 'account'");
  if (!s.ok()) return std::move(s).error().context("removing account push devices");
  if (auto r = s->run(); !r.ok()) return std::move(r).error().context("removing account push devices");
  return static_cast<std::uint64_t>(conn_.changes());
}

}  // namespace qz::core::db
