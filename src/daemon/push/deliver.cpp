/*
 * Sends one notification to one phone: deliver checks the phone's key, seals the payload's JSON to
 * it, picks the URL, posts the request and turns the relay's reply into a PushOutcome. Every
 * failure on that path becomes an outcome with an error text, so a caller looping over phones can
 * go on to the next. The relay settings sit behind one mutex as a shared pointer to const; a
 * delivery keeps the pointer it was given, so installing other settings does not touch one already
 * under way.
 */
#include "daemon/push/deliver.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/db/push.hpp"
#include "core/push_seal.hpp"
#include "daemon/account/site.hpp"
#include "daemon/notify/http_status.hpp"
#include "daemon/version/version.hpp"
#include "support/rt/task.hpp"
#include "support/text.hpp"
#include "sys/http.hpp"

namespace qz::push {

namespace {

std::mutex relay_mu;
std::shared_ptr<const Relay> installed_relay;

// The relay's answer; every member optional, others ignored.
struct SendReply {
  bool ok = false;
  bool gone = false;
  std::optional<std::string> reason;
  std::optional<std::string> error;
};
QZ_JSON_RECORD(SendReply, (ok, gone, reason, error), .defaulted("ok", "gone", "reason", "error"))

struct RelayRequest {
  std::string grant;
  std::string sealed;
  std::string collapse_id;  // a newer notification of a chat replaces the older one on the phone
};
QZ_JSON_RECORD(RelayRequest, (grant, sealed, collapse_id))

std::optional<std::string> endpoint_from_environment() {
  const char* v = std::getenv("QZ_PUSH_ENDPOINT");
  if (!v || !text::is_valid_utf8(v) || text::trim(v).empty()) return std::nullopt;
  return std::string(v);
}

PushOutcome failed(std::string device_id, std::string error) {
  return PushOutcome{std::move(device_id), false, false, std::move(error)};
}

}  // namespace

std::shared_ptr<const Relay> relay() {
  std::lock_guard lock(relay_mu);
  // Built on first use. Installing a null pointer clears the slot, so the next call here builds
  // the defaults again.
  if (!installed_relay) {
    auto r = std::make_shared<Relay>();
    // A callback, not a stored string: the origin is asked for at each delivery that needs it.
    r->site_origin = [] { return site::origin(); };
    installed_relay = std::move(r);
  }
  return installed_relay;
}

std::shared_ptr<const Relay> install_relay(std::shared_ptr<const Relay> r) {
  std::lock_guard lock(relay_mu);
  // Hands back the previous settings so that a caller can put them back; null if none were
  // installed or built yet.
  return std::exchange(installed_relay, std::move(r));
}

std::optional<std::array<std::uint8_t, 32>> decode_pubkey(std::string_view text) {
  auto bytes = text::base64_decode(text::trim(text), text::B64::standard);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string payload_json(const PushPayload& payload) { return json::to_text(payload); }

rt::awaitable<PushOutcome> deliver(std::shared_ptr<core::db::PushStore> db, core::db::PushDeviceRow device,
                                   PushPayload payload, std::shared_ptr<const Relay> via) {
  // Must come before the copy, which would write past the 32-byte array if the stored key were
  // longer.
  if (device.pubkey.size() != 32) co_return failed(device.device_id, "device key is not 32 bytes");
  std::array<std::uint8_t, 32> key;
  std::copy(device.pubkey.begin(), device.pubkey.end(), key.begin());
  // The host_id travels inside the sealed text, so it has to be set before sealing. The payload is
  // this call's own copy, so the caller can reuse its payload for phones with other host_ids.
  payload.host_id = device.host_id;
  auto sealed = core::push_seal::seal(key, payload_json(payload));
  if (!sealed.ok()) co_return failed(device.device_id, "sealing: " + sealed.error().message());

  std::string url;
  // The environment value is taken as the complete URL, with no path appended, and the account
  // site is then not asked at all.
  if (auto env = endpoint_from_environment()) {
    url = std::move(*env);
  } else {
    auto origin = via->site_origin ? via->site_origin() : Result<std::string>(Error("no account site"));
    if (!origin.ok()) co_return failed(device.device_id, origin.error().to_string());
    url = *origin + "/api/push/send";
  }

  sys::http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "qz/" + std::string(version::program)}};
  // The session_id also goes outside the sealed text, as the collapse_id, so the relay can read
  // it.
  req.body = json::to_text(RelayRequest{device.grant, std::move(*sealed), payload.session_id});
  req.timeout = via->timeout;
  req.ca_file = via->ca_file;
  auto sending = sys::http::send(std::move(req));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return failed(device.device_id, "relay unreachable: " + sent.error().message());

  const std::string status = "relay answered " + notify_http::status_text(sent->status);
  auto reply = json::from_text<SendReply>(sent->body);
  if (!reply.ok()) co_return failed(device.device_id, status);
  // Looked at before the HTTP status, so a phone reported gone loses its row even when the status
  // is an error.
  if (reply->gone) {
    auto removing = rt::spawn_blocking([db, id = device.device_id] { return db->delete_push_device(id); });
    auto removed = co_await std::move(removing);
    (void)removed;  // the phone is gone either way; the account may list it again
    co_return PushOutcome{device.device_id, false, true, reply->reason};
  }
  // Both must agree: a success status whose body lacks "ok" is still a failure, reported with the
  // status text because the body names no error.
  if (sent->success() && reply->ok) co_return PushOutcome{device.device_id, true, false, std::nullopt};
  co_return failed(device.device_id, reply->error ? *reply->error : status);
}

}  // namespace qz::push
