#include "daemon/update/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/text.hpp"
#include "sys/fd.hpp"

#ifndef QZ_UPDATE_PUBKEY
#define QZ_UPDATE_PUBKEY ""
#endif
#include "daemon/update/vocab.hpp"

namespace qz::update {

namespace fsys = std::filesystem;

namespace {

constexpr std::uint64_t kLegacyLimit = 536870912;
constexpr std::size_t kBlock = 65536;

std::optional<std::vector<std::uint8_t>> b64(std::string_view s) {
  return text::base64_decode(text::trim(s), text::B64::standard);
}

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto nl = s.find('\n', pos);
    auto line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

Error failed(const fsys::path& file, std::string_view reason) {
  return Error(ErrorKind::other,
               "signature check failed for " + shown(file) + ": " + std::string(reason) + " — refusing");
}

}  // namespace

std::string_view release_key() { return text::trim(QZ_UPDATE_PUBKEY); }

Result<PublicKey> parse_public_key(std::string_view t) {
  auto raw = b64(t);
  if (!raw || raw->size() != 42) return Error(ErrorKind::parse, "not 42 bytes of base64");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Error(ErrorKind::parse, "unsupported key algorithm");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<Signature> parse_signature(std::string_view t) {
  auto lines = lines_of(t);
  if (lines.size() < 4) return Error(ErrorKind::parse, "expected four lines");
  if (lines[0].rfind("untrusted comment:", 0) != 0)
    return Error(ErrorKind::parse, "the first line is not an untrusted comment");
  auto sig = b64(lines[1]);
  if (!sig || sig->size() != 74) return Error(ErrorKind::parse, "the signature line is not 74 bytes of base64");
  Signature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') s.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') s.prehashed = true;
  else return Error(ErrorKind::parse, "unsupported signature algorithm");
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].rfind(kTrusted, 0) != 0) return Error(ErrorKind::parse, "the third line is not a trusted comment");
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = b64(lines[3]);
  if (!global || global->size() != 64) return Error(ErrorKind::parse, "the global signature is not 64 bytes of base64");
  std::memcpy(s.global.data(), global->data(), 64);
  return s;
}

Result<void> verify_with_key(const fsys::path& file, const std::optional<std::string>& signature_text,
                             std::string_view key_text) {
  if (!signature_text)
    return Error(ErrorKind::other,
                 "no signature for " + shown(file) + " — refusing (this qz only installs signed binaries)");
  if (sodium_init() < 0) return Error(ErrorKind::unavailable, "libsodium could not be initialised");
  auto key = parse_public_key(key_text);
  if (!key.ok())
    return Error(ErrorKind::other,
                 "this build's QZ_UPDATE_PUBKEY is not a minisign public key: " + key.error().message());
  auto sig = parse_signature(*signature_text);
  if (!sig.ok())
    return Error(ErrorKind::other,
                 "the signature for " + shown(file) + " is not a minisign signature: " + sig.error().message());
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Error::from_errno(shown(file), errno).context("opening " + shown(file) + " to verify its signature");
  sys::Fd owned(fd);
  if (sig->key_id != key->key_id) return failed(file, "the signature was made with another key");

  std::vector<std::uint8_t> message;
  std::array<std::uint8_t, 64> hash{};
  std::vector<std::uint8_t> block(kBlock);
  crypto_generichash_state state;
  if (sig->prehashed) crypto_generichash_init(&state, nullptr, 0, hash.size());
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("read", errno).context("reading " + shown(file));
    if (n == 0) break;
    if (sig->prehashed) {
      crypto_generichash_update(&state, block.data(), static_cast<std::size_t>(n));
    } else {
      if (message.size() + static_cast<std::size_t>(n) > kLegacyLimit)
        return Error(ErrorKind::other,
                     shown(file) + " is larger than " + std::to_string(kLegacyLimit) + " bytes — refusing");
      message.insert(message.end(), block.begin(), block.begin() + n);
    }
  }
  int checked;
  if (sig->prehashed) {
    crypto_generichash_final(&state, hash.data(), hash.size());
    checked = crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key->key.data());
  } else {
    checked = crypto_sign_verify_detached(sig->signature.data(), message.data(), message.size(), key->key.data());
  }
  if (checked != 0) return failed(file, "the signature does not match the file");
  std::vector<std::uint8_t> global_msg(sig->signature.begin(), sig->signature.end());
  global_msg.insert(global_msg.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global.data(), global_msg.data(), global_msg.size(), key->key.data()) != 0)
    return failed(file, "the trusted comment's global signature does not match");
  return ok();
}

Result<void> verify_file_signature(const fsys::path& file, const std::optional<std::string>& signature_text) {
  if (release_key().empty())
    return Error(ErrorKind::other, "this qz was built without QZ_UPDATE_PUBKEY, so it cannot check the signature of " +
                                       shown(file) + " — refusing");
  return verify_with_key(file, signature_text, release_key());
}

}  // namespace qz::update
