#pragma once
// The daemon's one client of the Quillory account site: its origin, the signed JSON POST every site request
// is, and the short texts its failures are shown as. Also used for the push relay, which lives on the same
// origin by default.
//
// Every request names the machine by its identity key: the headers carry the public key, the time and the
// Ed25519 signature of "quillory-machine-v1", "POST <path>", the key, the time and the body's SHA-256, one a
// line. The site answers JSON; a 5xx counts as the site being unreachable, other refusals carry the site's
// own `error` text and Retry-After.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/account/identity.hpp"
#include "support/error.hpp"
#include "support/json/json.hpp"
#include "support/rt/types.hpp"

namespace qz::site {

// A failed site request; nothing else of a failure survives the call.
struct SiteError {
  enum class Kind { unreachable, status, unexpected };
  Kind kind = Kind::unreachable;
  std::string text;                                 // unreachable and unexpected
  std::uint16_t status = 0;                         // status
  std::string message;                              // status: the site's `error`, may be empty
  std::optional<std::chrono::seconds> retry_after;  // status only

  static SiteError unreachable(std::string text) { return {Kind::unreachable, std::move(text), 0, {}, {}}; }
  static SiteError unexpected(std::string text) { return {Kind::unexpected, std::move(text), 0, {}, {}}; }
  static SiteError refused(std::uint16_t status, std::string message, std::optional<std::chrono::seconds> retry_after) {
    return {Kind::status, {}, status, std::move(message), retry_after};
  }
  // "site unreachable: ...", "site answered 404: ..." or "unexpected site answer: ...".
  std::string display() const;
};

// A site answer read as T, or the failure.
template <class T>
class SiteResult {
 public:
  SiteResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  SiteResult(SiteError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const SiteError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SiteError> v_;
};

inline constexpr std::string_view kDefaultOrigin = "https://quillory.com";
inline constexpr std::chrono::seconds kRequestLimit{15};

// The origin for new requests: QUILLORY_SITE_ORIGIN when set and not blank (no fallback when it is bad),
// else the build's default; either normalised. The error is a text for the user.
Result<std::string> origin();
// Scheme and host (with a port other than the scheme's default); https anywhere, http only on a loopback host.
Result<std::string> normalize_origin(std::string_view text);

std::string hex(const std::uint8_t* data, std::size_t size);

// The X-Quillory-Machine, X-Quillory-Timestamp and X-Quillory-Signature headers, in that order.
std::vector<std::pair<std::string, std::string>> signature_headers(const account::IdentityKey& key,
                                                                   std::string_view path, std::uint64_t timestamp_ms,
                                                                   std::string_view body);

// The short text of a failed exchange: "timed out", "could not connect" or "request failed", then the
// client's and the system's wording without repeats.
std::string short_error(const Error& error);

// The authorities a site request trusts: the system's unless QZ_SITE_CA_FILE names a file (the tests' own
// authority).
std::string ca_file();

// One signed POST; the 2xx answer's body as text, or the failure. `limit` covers the whole exchange.
rt::awaitable<SiteResult<std::string>> post_text(std::string origin, std::string path, account::IdentityKey key,
                                                 json::Value body, std::chrono::milliseconds limit = kRequestLimit);

// One signed POST whose 2xx answer is read as T (keys T does not know are ignored).
template <class T>
rt::awaitable<SiteResult<T>> signed_post(std::string origin, std::string path, account::IdentityKey key,
                                         json::Value body, std::chrono::milliseconds limit = kRequestLimit) {
  auto sent = co_await post_text(std::move(origin), std::move(path), std::move(key), std::move(body), limit);
  if (!sent.ok()) co_return sent.error();
  if constexpr (std::is_same_v<T, json::Value>) {
    auto v = json::parse(sent.value());
    if (!v.ok()) co_return SiteError::unexpected(v.error().to_string());
    co_return std::move(v).value();
  } else {
    auto read = json::from_text<T>(sent.value());
    if (!read.ok()) co_return SiteError::unexpected(read.error().to_string());
    co_return std::move(read).value();
  }
}

}  // namespace qz::site
