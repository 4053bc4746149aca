#pragma once
// One push to one phone: the payload, with the phone's own host_id, as compact JSON sealed to the phone's
// X25519 key, POSTed with the phone's grant to the push relay (`QZ_PUSH_ENDPOINT`, else the account
// site's origin and "/api/push/send"). A phone the relay reports gone loses its row. Never retried; never
// logs: the callers log or answer the outcome.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/push/payload.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::core::db {
class PushStore;
struct PushDeviceRow;
}  // namespace qz::core::db

namespace qz::push {

// What delivery takes of the account site: its origin (or the reason there is none), and how its requests
// are made.
struct Relay {
  std::function<Result<std::string>()> site_origin;
  std::chrono::milliseconds timeout{15000};  // one request, connecting to the whole reply
  std::string ca_file;                       // empty: the system's authorities
};

// The process's relay settings: those installed, else the account site's origin and the defaults.
std::shared_ptr<const Relay> relay();
std::shared_ptr<const Relay> install_relay(std::shared_ptr<const Relay> relay);

// The phone key of `push.register`: standard padded base64 of exactly 32 bytes, white space around it
// trimmed.
std::optional<std::array<std::uint8_t, 32>> decode_pubkey(std::string_view text);

// The compact JSON that is sealed.
std::string payload_json(const PushPayload& payload);

rt::awaitable<PushOutcome> deliver(std::shared_ptr<core::db::PushStore> db, core::db::PushDeviceRow device,
                                   PushPayload payload, std::shared_ptr<const Relay> via = relay());

}  // namespace qz::push
