/*
 * Checks sealed push payloads by having Node open what seal() produced. One Node run makes an
 * X25519 key pair, the test seals several texts to its public half, and a second run opens the
 * blobs and prints one line for each. The other tests need no Node: they compare two seals of the
 * same text and check the refusals with their exact messages.
 */
#include "core/push_seal.hpp"

#include <gtest/gtest.h>

#include "support/text.hpp"
#include "sys/run.hpp"

namespace {

namespace ps = qz::core::push_seal;

// Node's own crypto opens the blobs: an implementation independent of ours.
const char* node_keygen = R"(
const { generateKeyPairSync } = require('crypto');
const { privateKey } = generateKeyPairSync('x25519');
const jwk = privateKey.export({ format: 'jwk' });
console.log(JSON.stringify(jwk));
console.log(Buffer.from(jwk.x, 'base64url').toString('hex'));
)";

// A blob is the ephemeral public key (32 bytes), the nonce (12), the ciphertext and the tag (16).
// The key comes from HKDF-SHA256 over the shared secret, with ephemeral key then device key as
// salt, so changing that order or the info string on one side makes opening fail. With -e there is
// no script path, so argv[1] is the private key and the blobs start at argv[2].
const char* node_open = R"(
const c = require('crypto');
const jwk = JSON.parse(process.argv[1]);
const priv = c.createPrivateKey({ key: jwk, format: 'jwk' });
const devPub = Buffer.from(jwk.x, 'base64url');
for (const text of process.argv.slice(2)) {
  try {
    const blob = Buffer.from(text, 'base64');
    const eph = blob.subarray(0, 32), nonce = blob.subarray(32, 44);
    const ct = blob.subarray(44, blob.length - 16), tag = blob.subarray(blob.length - 16);
    const ephKey = c.createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: eph.toString('base64url') }, format: 'jwk' });
    const shared = c.diffieHellman({ privateKey: priv, publicKey: ephKey });
    const key = Buffer.from(c.hkdfSync('sha256', shared, Buffer.concat([eph, devPub]), 'quillory-push-v1', 32));
    const d = c.createDecipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
    d.setAuthTag(tag);
    const pt = Buffer.concat([d.update(ct), d.final()]);
    console.log('ok:' + pt.toString('hex'));
  } catch (e) {
    console.log('fail');
  }
}
)";

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  return out;
}

TEST(PushSeal, NodeOpensBlobsOfEveryLengthAndRefusesTampering) {
  auto keygen = qz::sys::run_captured("node", {"-e", node_keygen});
  // Failing to launch Node skips the test, while a Node that runs and exits with an error fails it
  // on the next line.
  if (!keygen.ok()) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(keygen->success()) << keygen->err;
  auto kl = lines(keygen->out);
  ASSERT_EQ(kl.size(), 2u);
  auto pub_bytes = qz::text::hex_decode(kl[1]);
  ASSERT_TRUE(pub_bytes && pub_bytes->size() == 32);
  std::array<std::uint8_t, 32> pub;
  std::copy(pub_bytes->begin(), pub_bytes->end(), pub.begin());

  // The texts cover empty, one byte, binary and the largest size allowed. The explicit length is
  // needed because the third starts with a zero byte, where a C string would end.
  std::vector<std::string> plaintexts = {"", "x", std::string("\0\xff{\"title\":\"Needs you\"}", 24),
                                         std::string(2400, 'p')};
  std::vector<std::string> args = {"-e", node_open, kl[0]};
  for (const auto& p : plaintexts) {
    auto sealed = ps::seal(pub, p);
    ASSERT_TRUE(sealed.ok()) << sealed.error().to_string();
    // 32 + 12 + 16 = 60 bytes are added to the text. Padded base64 writes 4 characters for each
    // started group of 3, so the empty text gives 60 bytes and 80 characters, and 2400 bytes give
    // 2460 and 3280.
    std::size_t blob = p.size() + 60;
    EXPECT_EQ(sealed->size(), 4 * ((blob + 2) / 3));
    args.push_back(*sealed);
  }
  EXPECT_EQ(args[3].size(), 80u);
  EXPECT_EQ(args.back().size(), 3280u);
  // One changed byte anywhere fails the tag check.
  auto tampered = *ps::seal(pub, "hello");
  auto raw = *qz::text::base64_decode(tampered);
  // For "hello" the ciphertext occupies bytes 44 to 48 and the tag starts at 49, so this flips a
  // bit in the tag's second byte.
  raw[50] ^= 1;
  args.push_back(qz::text::base64_encode(std::span<const std::uint8_t>(raw)));

  auto opened = qz::sys::run_captured("node", args);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->success()) << opened->err;
  auto ol = lines(opened->out);
  // The script catches a failure per blob and goes on, so the tampered one still yields a line and
  // the exit status stays zero.
  ASSERT_EQ(ol.size(), plaintexts.size() + 1);
  for (std::size_t i = 0; i < plaintexts.size(); ++i) EXPECT_EQ(ol[i], "ok:" + qz::text::hex_encode(plaintexts[i]));
  EXPECT_EQ(ol.back(), "fail");
}

TEST(PushSeal, FreshKeyAndNonceEachTime) {
  std::array<std::uint8_t, 32> pub{};
  pub[0] = 9;  // the base point: a valid public key
  auto a = qz::text::base64_decode(*ps::seal(pub, "same"));
  auto b = qz::text::base64_decode(*ps::seal(pub, "same"));
  ASSERT_TRUE(a && b);
  // The three parts are compared separately, because a repeated nonce or ephemeral key would go
  // unnoticed if the blobs were compared whole.
  EXPECT_NE(std::vector(a->begin(), a->begin() + 32), std::vector(b->begin(), b->begin() + 32));
  EXPECT_NE(std::vector(a->begin() + 32, a->begin() + 44), std::vector(b->begin() + 32, b->begin() + 44));
  EXPECT_NE(std::vector(a->begin() + 44, a->end()), std::vector(b->begin() + 44, b->end()));
}

TEST(PushSeal, Refusals) {
  std::array<std::uint8_t, 32> pub{};
  pub[0] = 9;
  // One byte over the limit; the largest accepted size is sealed in the Node test above.
  auto big = ps::seal(pub, std::string(2401, 'x'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "push payload is 2401 bytes; the limit is 2400");
  // The caller receives a general error, and seal_error_of recovers the specific reason from it.
  EXPECT_EQ(ps::seal_error_of(big.error()), ps::SealError::too_large);

  std::array<std::uint8_t, 32> zero{};
  auto low = ps::seal(zero, "x");
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(low.error().message(), "the device key is not a valid X25519 public key");
  EXPECT_EQ(ps::seal_error_of(low.error()), ps::SealError::invalid_device_key);

  EXPECT_EQ(ps::seal_error_text(ps::SealError::malformed), "the sealed blob is malformed");
  EXPECT_EQ(ps::seal_error_text(ps::SealError::wrong_key), "the seal does not open with this key");
  EXPECT_EQ(ps::seal_error_text(ps::SealError::random_failed), "the system random source failed");
}

}  // namespace
