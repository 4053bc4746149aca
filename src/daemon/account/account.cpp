/*
 * Links this machine to accounts on a site and acts on what the site says about them. Starting a
 * link leaves a task polling its code; approval stores the user and starts the heartbeat, which
 * refreshes users, push devices and the relay flag until the site lists nobody and the link is
 * forgotten. Peers are admitted by asking the site, with the answers cached for a while. One mutex
 * guards the link state and task handles, another the cache. Neither is held across a co_await, so
 * the heartbeat and admit compare the linked origin again once the site has answered.
 */
#include "daemon/account/account.hpp"

#include <sys/utsname.h>

#include <algorithm>

#include "core/settings/account_file.hpp"
#include "core/settings/p2p_setting.hpp"
#include "daemon/account/site.hpp"
#include "daemon/account/site_calls.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/rt/time.hpp"
#include "support/text.hpp"

namespace qz::account {

namespace fsys = std::filesystem;
namespace pa = protocol::account;

namespace {

constexpr std::string_view kLog = "qz::account";
// A refused peer is asked about again after half a minute, while an admission can stand for up to
// an hour.
constexpr std::chrono::seconds kRefusalKept{30};
constexpr std::chrono::seconds kShortestTtl{5};
constexpr std::chrono::seconds kLongestTtl{3600};
// How long past a code's expiry failed polls are still retried before the link is given up.
constexpr std::uint64_t kExpiryGraceMs = 30'000;

// The mutex makes comparing and sending in set_relay_refused one step, so two callers can't both
// announce the same change.
struct RelayFlag {
  std::mutex mu;
  rt::WatchSender<bool> tx;
  RelayFlag() : tx(rt::Watch<bool>::channel(false).first) {}
};

RelayFlag& relay_flag() {
  // Made on first use, which C++ makes thread-safe, and never deleted, so the order in which
  // statics are destroyed at exit can't take it from a late caller.
  static auto* flag = new RelayFlag();  // lives for the whole process
  return *flag;
}

// A phone of the account as the site lists it.
struct SitePushDevice {
  std::string device_id;
  std::string platform;
  std::string label;
  std::string device_pubkey;
  std::string grant;
};
QZ_JSON_RECORD(SitePushDevice, (device_id, platform, label, device_pubkey, grant), .defaulted("label"))

struct Admit {
  bool admit = false;
  std::uint64_t ttl_s = 0;
};
QZ_JSON_RECORD(Admit, (admit, ttl_s), .defaulted("ttl_s"))

std::string trimmed_text(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

std::uint64_t Clock::wall_ms() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A system clock set before 1970 gives a negative count; without the test the cast would turn it
  // into a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
// Used for the deadlines in the admission cache, while wall_ms serves for stored stamps and for
// the expiry time the site sends.
rt::Clock::time_point Clock::now() const { return rt::Clock::now(); }
rt::awaitable<void> Clock::sleep(std::chrono::milliseconds d) { return rt::sleep_for(d); }

// ---- the file ------------------------------------------------------------------------------------------

AccountFile merged(std::optional<AccountFile> current, const std::string& origin, const AccountUser& user,
                   std::uint64_t now_ms) {
  AccountFile out;
  // The file holds one site at a time. The same origin keeps its users and its linked_at_ms;
  // another origin starts an empty file with a new time.
  if (current && current->site_origin == origin) {
    out = std::move(*current);
  } else {
    out.site_origin = origin;
    out.linked_at_ms = now_ms;
  }
  auto same = std::find_if(out.users.begin(), out.users.end(), [&](const AccountUser& u) { return u.id == user.id; });
  // Linking the same user again replaces the entry in place, so an id is not added twice.
  if (same != out.users.end()) *same = user;
  else out.users.push_back(user);
  return out;
}

Result<std::optional<AccountFile>> load_file(const fsys::path& data_dir) {
  return core::settings::account::load_file(data_dir);
}
Result<void> save_file(const fsys::path& data_dir, const AccountFile& file) {
  return core::settings::account::save_file(data_dir, file);
}
Result<void> remove_file(const fsys::path& data_dir) { return core::settings::account::remove_file(data_dir); }

// ---- process-wide pieces ----------------------------------------------------------------------------

void set_relay_refused(bool refused) {
  auto& flag = relay_flag();
  std::lock_guard lock(flag.mu);
  // A heartbeat that repeats the last answer ends here, with no send and no log line.
  if (flag.tx.get() == refused) return;
  flag.tx.send(refused);
  log::info(kLog, refused ? "account: the Quillory relay no longer admits this machine; closing connections over it"
                          : "account: the Quillory relay admits this machine again");
}

rt::WatchReceiver<bool> relay_refused() { return relay_flag().tx.subscribe(); }

// Empty when uname fails. The suffix is removed as often as it occurs, so "box.local.local" gives
// "box".
std::string host_label() {
  struct utsname u {};
  std::string name;
  if (::uname(&u) == 0) name = text::lossy_utf8(u.nodename);
  while (name.size() >= 6 && name.compare(name.size() - 6, 6, ".local") == 0) name.resize(name.size() - 6);
  return name;
}

// data_dir is taken by value, since a coroutine can outlive the caller's argument. A setting that
// can't be loaded is returned as an error and not overwritten, and one that is already on is not
// written again.
rt::awaitable<Result<void>> record_p2p_on(fsys::path data_dir) {
  auto setting = core::settings::p2p::load_setting(data_dir);
  if (!setting.ok()) co_return std::move(setting).error();
  if (setting->enabled) co_return Result<void>{};
  setting->enabled = true;
  co_return core::settings::p2p::save_setting(data_dir, *setting);
}

// ---- the object ----------------------------------------------------------------------------------------

Account::Account(Options options) : opt_(std::move(options)), revisions_(rt::Watch<std::uint64_t>::channel(0).first) {
  if (!opt_.clock) opt_.clock = std::make_shared<Clock>();
}

Account::~Account() = default;

// The shared_ptr has to exist before start_heartbeat runs, because that calls weak_from_this,
// which would give an empty pointer inside the constructor.
std::shared_ptr<Account> Account::create(Options options) {
  auto self = std::shared_ptr<Account>(new Account(std::move(options)));
  auto loaded = load_file(self->opt_.data_dir);
  // A file that can't be loaded is logged and leaves the object unlinked, so no heartbeat starts.
  if (!loaded.ok()) log::warn(kLog, "account: ignoring account.json: " + loaded.error().to_string());
  else self->inner_.file = std::move(*loaded);
  if (self->inner_.file) self->start_heartbeat();
  else self->drop_account_phones();
  return self;
}

rt::awaitable<void> Account::stop() { co_await tasks_.stop(); }

// A setting that can't be loaded gives an empty list, so a heartbeat or a new link goes ahead
// without relays.
std::vector<std::string> relay_strings(const fsys::path& data_dir) {
  auto setting = core::settings::p2p::load_setting(data_dir);
  if (!setting.ok()) return {};
  return setting->relays();
}

std::vector<std::string> Account::relays_for_site() {
  if (opt_.relays) return opt_.relays(opt_.data_dir);
  return relay_strings(opt_.data_dir);
}

AccountStatus Account::status() {
  std::lock_guard lock(inner_mu_);
  AccountStatus s;
  s.linked = inner_.file.has_value();
  if (inner_.file) {
    s.users = inner_.file->users;
    s.site_origin = inner_.file->site_origin;
  } else {
    auto o = site::origin();
    // Without a link this is the origin a new link would use, or the error text when there is
    // none.
    s.site_origin = o.ok() ? *o : o.error().to_string();
  }
  // The callback runs while inner_mu_ is held.
  std::optional<std::string> listening = opt_.listening_id ? opt_.listening_id() : std::nullopt;
  s.p2p = listening.has_value();
  if (listening) {
    // The id in use for listening comes first, then the cached key, then the one on disk. The last
    // step only loads, so asking for the status never creates a key.
    s.endpoint_id = listening;
  } else if (const auto* k = key_cell_.get()) {
    s.endpoint_id = k->public_hex();
  } else if (auto k2 = load_secret(opt_.data_dir); k2.ok() && *k2) {
    s.endpoint_id = (*k2)->public_hex();
  }
  s.pending = inner_.pending;
  s.last_error = inner_.last_error;
  return s;
}

// Creates the identity on first need and answers from the cell afterwards. A failure is not kept,
// so the next call tries again.
Result<IdentityKey> Account::key() {
  if (const auto* k = key_cell_.get()) return *k;
  auto made = load_or_create_secret(opt_.data_dir);
  if (!made.ok()) return std::move(made).error();
  key_cell_.set(std::move(*made));
  return *key_cell_.get();
}

// Answers a copy, which callers keep across a co_await and compare with a fresh one later to see
// whether the link changed meanwhile.
std::optional<std::string> Account::linked_origin() {
  std::lock_guard lock(inner_mu_);
  if (!inner_.file) return std::nullopt;
  return inner_.file->site_origin;
}

void Account::set_last_error(std::optional<std::string> text) {
  std::lock_guard lock(inner_mu_);
  inner_.last_error = std::move(text);
}

// The link leaves memory before the file is deleted. A beat saves only under the same lock and
// only while a file is set, so it can't write the file back afterwards. A failed deletion is
// returned, but the remaining steps still run.
std::optional<std::string> Account::forget(const std::string& reason) {
  {
    std::lock_guard lock(inner_mu_);
    inner_.heartbeat.abort();
    inner_.heartbeat = {};
    inner_.file.reset();
  }
  std::optional<std::string> failure;
  if (auto r = remove_file(opt_.data_dir); !r.ok()) failure = r.error().to_string();
  drop_account_phones();
  {
    std::lock_guard lock(admissions_mu_);
    // The cached answers were given for the link that is now gone.
    admissions_.clear();
  }
  // No heartbeat is left to lift a refusal, so it is lifted here.
  set_relay_refused(false);
  revisions_.send(revisions_.get() + 1);
  log::info(kLog, "account: link removed (" + reason + "); account.json deleted");
  return failure;
}

void Account::drop_account_phones() {
  if (!opt_.db) return;
  auto removed = opt_.db->delete_account_push_devices();
  if (!removed.ok()) {
    log::warn(kLog, "account: removing the account's push devices: " + removed.error().to_string());
    return;
  }
  if (*removed > 0) {
    const std::uint64_t n = *removed;
    log::info(kLog, "account: dropped the account's push devices", {log::kv("removed", n)});
  }
}

// ---- heartbeat -----------------------------------------------------------------------------------------

void Account::start_heartbeat() {
  // The weak pointer keeps a task that has not started from holding the object. Once running, self
  // holds it until the loop ends or is stopped.
  std::weak_ptr<Account> weak = weak_from_this();
  auto handle = tasks_.spawn(opt_.ex, [weak]() -> rt::awaitable<void> {
    if (auto self = weak.lock()) co_await self->heartbeat_loop();
  });
  rt::JoinHandle<void> older;
  {
    std::lock_guard lock(inner_mu_);
    older = std::move(inner_.heartbeat);
    inner_.heartbeat = std::move(handle);
  }
  // Done after the lock is released, so nothing the abort sets off has to wait for inner_mu_.
  older.abort();
}

// The first beat goes out at once. A missing duration ends the loop; otherwise it is the wait
// before the next beat.
rt::awaitable<void> Account::heartbeat_loop() {
  for (;;) {
    auto next = co_await beat();
    if (!next) co_return;
    co_await opt_.clock->sleep(*next);
  }
}

// One round: sends the label and relays, then applies the answer. A failed call leaves the link
// and the phones as they are and only sets the wait; an empty list of accounts is what removes the
// link.
rt::awaitable<std::optional<std::chrono::milliseconds>> Account::beat() {
  const auto origin = linked_origin();
  if (!origin) co_return std::nullopt;
  auto k = key();
  if (!k.ok()) {
    set_last_error(k.error().to_string());
    co_return std::chrono::milliseconds(kBeatEvery);
  }
  // Taken now because the key is moved into the request below, while the rows further down still
  // need the id.
  const std::string machine = k->public_hex();
  json::Value body = json::Value::object();
  body["label"] = host_label();
  body["relays"] = json::Value::array();
  for (auto& r : relays_for_site()) body["relays"].push_back(r);
  auto reply =
      co_await site::signed_post<pa::Heartbeat>(*origin, "/api/machines/heartbeat", std::move(*k), std::move(body));
  if (!reply.ok()) {
    const std::string shown = reply.error().display();
    log::warn(kLog, "account: heartbeat failed: " + shown);
    set_last_error("heartbeat: " + shown);
    std::chrono::milliseconds wait = kBeatEvery;
    // retry_after can only lengthen the pause; a value below kBeatEvery has no effect.
    if (reply.error().kind == site::SiteError::Kind::status && reply.error().retry_after &&
        *reply.error().retry_after > kBeatEvery)
      wait = *reply.error().retry_after;
    co_return wait;
  }
  auto& hb = reply.value();
  if (hb.linked.empty()) {
    // If the link moved to another origin during the call, this answer does not concern it and
    // must not remove it. This loop ends in either case, as finish_link starts a fresh one for a
    // new link.
    if (linked_origin() == origin) (void)forget("the site no longer lists this machine under any account");
    co_return std::nullopt;
  }
  // An answer without the relay field leaves the flag as it was.
  if (hb.relay) set_relay_refused(!*hb.relay);

  // The account's phones, read one by one so a bad one spoils nothing else.
  std::vector<core::db::PushDeviceRow> rows;
  for (const auto& element : hb.push_devices) {
    auto read = json::from_tree<SitePushDevice>(element);
    if (!read.ok()) {
      log::warn(kLog, "account: skipping a push device the site sent: " + read.error().to_string());
      continue;
    }
    const std::string id = trimmed_text(read->device_id);
    const std::string grant = trimmed_text(read->grant);
    auto pubkey = text::base64_decode(text::trim(read->device_pubkey));
    // Decoding can fail, so pubkey is tested before its size is read. The label is not part of the
    // test and may be empty.
    const bool ok = pubkey && pubkey->size() == 32 && (read->platform == "ios" || read->platform == "android") &&
                    !id.empty() && !grant.empty();
    if (!ok) {
      log::warn(kLog, "account: skipping a malformed push device from the site", {log::kv("device", id)});
      continue;
    }
    // When the site sends an id twice, the first usable entry wins.
    if (std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.device_id == id; })) continue;
    core::db::PushDeviceRow row;
    row.device_id = id;
    row.platform = read->platform;
    row.grant = grant;
    row.pubkey = std::move(*pubkey);
    row.label = trimmed_text(read->label);
    row.host_id = "p2p:" + machine;
    row.muted = false;
    row.created_at = static_cast<std::int64_t>(opt_.clock->wall_ms());
    row.source = "account";
    rows.push_back(std::move(row));
  }

  bool current_link = false;
  {
    std::lock_guard lock(inner_mu_);
    // The site was reached, so an earlier error no longer applies, even if the link has changed
    // since.
    inner_.last_error.reset();
    if (inner_.file && inner_.file->site_origin == *origin) {
      current_link = true;
      // Kept for the comparison below, so the file is written only when the set of users really
      // changed.
      AccountFile before = *inner_.file;
      auto& users = inner_.file->users;
      // Users the site no longer lists go, new ones are added by id alone, and the rest keep their
      // stored details. With 1 and 2 stored and 2 and 3 listed, 2 stays as it is and 3 comes in
      // with empty texts.
      std::erase_if(users, [&](const AccountUser& u) {
        return std::none_of(hb.linked.begin(), hb.linked.end(), [&](const auto& l) { return l.user_id == u.id; });
      });
      for (const auto& l : hb.linked)
        if (std::none_of(users.begin(), users.end(), [&](const AccountUser& u) { return u.id == l.user_id; }))
          users.push_back(AccountUser{l.user_id, "", ""});
      if (!(before == *inner_.file))
        if (auto saved = save_file(opt_.data_dir, *inner_.file); !saved.ok())
          log::warn(kLog, "account: saving the heartbeat's accounts: " + saved.error().to_string());
    }
  }
  // The flag was set under the lock, so phones are written only for the link this answer belongs
  // to.
  if (current_link && opt_.db) {
    auto db = opt_.db;
    // Counted before rows is moved into the lambda, which leaves it without its elements.
    const std::size_t given = rows.size();
    auto sync = [db, rows = std::move(rows)] { return db->sync_account_push_devices(rows); };
    // Database work may block, so it runs away from the coroutine's own thread.
    auto syncing = rt::spawn_blocking(std::move(sync));
    auto synced = co_await std::move(syncing);
    if (!synced.ok()) log::warn(kLog, "account: syncing push devices: " + synced.error().to_string());
    else if (*synced) log::info(kLog, "account: push devices synced", {log::kv("devices", given)});
  }
  co_return std::chrono::milliseconds(kBeatEvery);
}

// ---- linking -------------------------------------------------------------------------------------------

rt::awaitable<Result<AccountPending>> Account::link_start(std::optional<std::string> label) {
  auto origin = site::origin();
  if (!origin.ok()) co_return Error(origin.error().to_string());
  auto k = key();
  if (!k.ok()) co_return Error(k.error().to_string());
  std::string name = label ? trimmed_text(*label) : std::string();
  // A label of nothing but spaces was trimmed to empty and counts as none.
  if (name.empty()) name = host_label();
  auto started = co_await request_link(*k, *origin, std::move(name), relays_for_site());
  if (!started.ok()) co_return Error("couldn't start linking: " + started.error().display());
  const auto& s = started.value();
  AccountPending pending{s.user_code, s.verification_url, s.expires_at_ms};
  const auto interval = poll_interval(s.interval_s);

  std::weak_ptr<Account> weak = weak_from_this();
  // Captures by value, since the locals here are gone while the task is still polling.
  auto handle = tasks_.spawn(opt_.ex, [weak, o = *origin, pending, interval, key = *k]() -> rt::awaitable<void> {
    if (auto self = weak.lock()) co_await self->poll_until_done(o, pending, interval, key);
  });
  rt::JoinHandle<void> older;
  {
    std::lock_guard lock(inner_mu_);
    older = std::move(inner_.link_poll);
    inner_.link_poll = std::move(handle);
    // Replaces the pending link of an earlier start. Should the older poll still finish,
    // finish_link finds a different code and ignores it.
    inner_.pending = pending;
    inner_.last_error.reset();
  }
  older.abort();
  log::info(kLog, "account: link started, waiting for approval", {log::kv("code", pending.user_code)});
  co_return pending;
}

rt::awaitable<void> Account::poll_until_done(std::string origin, AccountPending pending, std::chrono::seconds base,
                                             IdentityKey key) {
  std::chrono::milliseconds interval = base;
  for (;;) {
    co_await opt_.clock->sleep(interval);
    // Back to the base each time, so a longer wait asked for by the site applies once: with a base
    // of 5 s and a retry_after of 20 s, the sleeps are 20 s and then 5 s.
    interval = base;
    auto polled = co_await poll_link(key, origin, pending.user_code);
    if (!polled.ok()) {
      const std::string shown = polled.error().display();
      log::warn(kLog, "account: polling the link code: " + shown);
      if (polled.error().kind == site::SiteError::Kind::status && polled.error().retry_after)
        interval = std::max<std::chrono::milliseconds>(base, *polled.error().retry_after);
      // Only a failed poll is measured against the local clock. With an expiry at 100000 ms, the
      // first failure after 130000 ms gives up.
      if (opt_.clock->wall_ms() > pending.expires_at_ms + kExpiryGraceMs) {
        finish_link(pending, std::nullopt, "the link code expired (" + shown + ")", origin);
        co_return;
      }
      set_last_error("checking the link code: " + shown);
      continue;
    }
    auto& answer = polled.value();
    // While the site answers pending, it is the site's own expired answer that ends the loop.
    if (std::holds_alternative<pa::LinkPending>(answer)) continue;
    if (std::holds_alternative<pa::LinkDenied>(answer)) {
      finish_link(pending, std::nullopt, "the link was denied", origin);
      co_return;
    }
    if (std::holds_alternative<pa::LinkExpired>(answer)) {
      finish_link(pending, std::nullopt, "the link code expired", origin);
      co_return;
    }
    finish_link(pending, std::get<pa::LinkApproved>(answer).user, {}, origin);
    co_return;
  }
}

void Account::finish_link(const AccountPending& mine, std::optional<AccountUser> user, std::string failure,
                          const std::string& origin) {
  {
    std::lock_guard lock(inner_mu_);
    // The link was cancelled or replaced while this poll was under way, so its result must change
    // nothing.
    if (!inner_.pending || !(*inner_.pending == mine)) return;
    inner_.pending.reset();
    inner_.link_poll = {};  // this very task: dropped, not aborted
    // Denied or expired: the message is kept for the status, and a link that existed before stays
    // untouched.
    if (!user) {
      log::info(kLog, "account: link not completed: " + failure);
      inner_.last_error = failure;
      return;
    }
    auto file = merged(std::move(inner_.file), origin, *user, opt_.clock->wall_ms());
    inner_.file.reset();
    if (auto saved = save_file(opt_.data_dir, file); !saved.ok()) {
      const std::string e = saved.error().to_string();
      log::warn(kLog, "account: linked, but couldn't save it: " + e);
      inner_.last_error = "couldn't save the link: " + e;
      return;
    }
    log::info(kLog, "account: linked", {log::kv("user", user->id), log::kv("email", user->email)});
    inner_.file = std::move(file);
    inner_.last_error.reset();
  }
  {
    std::lock_guard lock(admissions_mu_);
    // The new user may allow peers that were refused before, so those are asked about again.
    // Admissions stay until they run out.
    std::erase_if(admissions_, [](const auto& e) { return !e.second.admitted; });
  }
  // Called outside the locked blocks, as it takes inner_mu_ itself. It also replaces a heartbeat
  // that is already running, so the new link is reported at once.
  start_heartbeat();
}

void Account::link_cancel() {
  rt::JoinHandle<void> poll;
  {
    std::lock_guard lock(inner_mu_);
    poll = std::move(inner_.link_poll);
    inner_.link_poll = {};
    // Cleared under the lock together with the handle, so a poll already past its last wait finds
    // nothing pending in finish_link and stores no link.
    inner_.pending.reset();
  }
  poll.abort();
}

// ---- unlinking -----------------------------------------------------------------------------------------

rt::awaitable<std::optional<std::string>> Account::unlink() {
  // Comes first, so that an approval arriving during the steps below can't link the machine again.
  link_cancel();
  const auto origin = linked_origin();
  if (!origin) co_return std::nullopt;
  std::optional<std::string> problem;
  auto k = key();
  if (!k.ok()) {
    problem = k.error().to_string();
  } else {
    auto told = co_await request_unlink(std::move(*k), *origin);
    if (!told.ok()) problem = told.error().display();
  }
  // The local link goes even when the site could not be told. A failed file deletion is the answer
  // that counts and hides the site's problem.
  if (auto failed = forget("unlinked here")) co_return failed;
  if (problem) {
    log::warn(kLog, "account: unlinked locally, but the site wasn't told: " + *problem);
    co_return "unlinked on this machine, but the site wasn't told: " + *problem;
  }
  co_return std::nullopt;
}

// ---- admission -----------------------------------------------------------------------------------------

rt::awaitable<Admission> Account::admit(PeerId peer, bool recheck) {
  const auto origin = linked_origin();
  if (!origin) co_return Admission::not_linked();
  // A recheck passes over the cached answer, but its result is still stored for later calls.
  if (!recheck) {
    std::lock_guard lock(admissions_mu_);
    const auto now = opt_.clock->now();
    // Clears expired entries of all peers, not just this one, so peers that never return don't
    // pile up in the map.
    std::erase_if(admissions_, [&](const auto& e) { return e.second.until <= now; });
    if (auto it = admissions_.find(peer); it != admissions_.end()) {
      if (!it->second.admitted) co_return Admission::refused();
      // Rounded down to seconds and then raised to the minimum: 2.9 s left becomes 2 and is
      // answered as 5.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.until - now);
      co_return Admission::admitted(std::max<std::chrono::seconds>(left, kShortestTtl));
    }
  }
  auto k = key();
  if (!k.ok()) co_return Admission::unchecked(k.error().to_string());
  json::Value body = json::Value::object();
  body["peer"] = site::hex(peer.data(), peer.size());
  auto asking = rt::with_timeout(
      opt_.admit_limit, site::signed_post<Admit>(*origin, "/api/machines/admit", std::move(*k), std::move(body)));
  auto asked = co_await std::move(asking);
  // The outer result tells only whether the time limit was kept; the inner one holds the site's
  // reply or its failure. Neither failure is cached, so the next call asks again, and unchecked
  // stays distinct from refused.
  if (!asked.ok()) co_return Admission::unchecked("timed out");
  auto& reply = asked.value();
  if (!reply.ok()) co_return Admission::unchecked(reply.error().display());
  Admission answer;
  Cached entry;
  // Read after the reply, so the time to live counts from the answer and not from the question.
  const auto now = opt_.clock->now();
  if (reply.value().admit) {
    // The inner cap comes before the cast, so a huge number can't turn negative. The clamp then
    // gives 5 s for 0 and 3600 s for 7200.
    const auto ttl = std::clamp<std::chrono::seconds>(
        std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(reply.value().ttl_s, 1'000'000))),
        kShortestTtl, kLongestTtl);
    answer = Admission::admitted(ttl);
    entry = {true, now + ttl};
  } else {
    answer = Admission::refused();
    entry = {false, now + kRefusalKept};
  }
  // If the link changed during the call, the caller still gets the answer but it is not stored;
  // forget has emptied the cache, and a late entry would outlast the link it was given for.
  if (linked_origin() == origin) {
    std::lock_guard lock(admissions_mu_);
    admissions_[peer] = entry;
  }
  co_return answer;
}

rt::WatchReceiver<std::uint64_t> Account::revisions() { return revisions_.subscribe(); }

}  // namespace qz::account
