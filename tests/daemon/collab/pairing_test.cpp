// Pairing strings: every check in its order, the accepted forms, and the token-free form a link keeps.

#include <sodium.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/collab/peers/pairing.hpp"
#include "support/text.hpp"

namespace {

using qz::collab::peers::parse_pairing;
using qz::collab::peers::without_token;

// The payload alphabet is the URL-safe one without `=`. Cases that need a malformed payload splice
// characters into this output.
std::string b64(std::string_view json) { return qz::text::base64_encode(json, qz::text::B64::url_nopad); }
std::string pairing_of(std::string_view json) { return "quilloryp2p1:" + b64(json); }

// Each call draws a fresh random key, so two calls give different ids. `sodium_init` returns 1
// when the library is already initialised, hence the check for at least 0. The secret half is
// dropped: the tests only need a valid point.
std::vector<std::uint8_t> public_key() {
  EXPECT_GE(sodium_init(), 0);
  std::vector<std::uint8_t> pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk.data(), sk.data());
  return pk;
}

// Unpadded base32, most significant bits first: 32 bytes give 52 characters.
std::string base32(const std::vector<std::uint8_t>& bytes, bool lower) {
  const std::string alphabet = lower ? "abcdefghijklmnopqrstuvwxyz234567" : "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    // Bits already written are never cleared. They move up and fall off the unsigned 32-bit value,
    // which does no harm because at most 12 bits are pending (4 left over plus 8 new) and the mask
    // with 31 cuts off older ones.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // 256 bits are 51 groups of five and one bit over. That bit is shifted up by four, so the last
  // character of a 32-byte key has index 0 or 16, `a` or `q` in lower case.
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

// 32 bytes that do not decompress to a point of the curve.
std::string off_curve_hex() {
  // The encoding is little-endian, so setting `y[0]` makes the whole coordinate equal `v`. The
  // search starts at 2 because 0 and 1 belong to small-order points, which libsodium's check also
  // refuses although they lie on the curve.
  std::vector<std::uint8_t> y(32, 0);
  for (int v = 2; v < 256; ++v) {
    y[0] = static_cast<std::uint8_t>(v);
    if (crypto_core_ed25519_is_valid_point(y.data()) != 1) return qz::text::hex_encode(y);
  }
  // A fatal assertion needs a void function, so this records the failure and lets the caller go on
  // with an empty id.
  ADD_FAILURE() << "no off-curve value found";
  return {};
}

// Nothing is escaped: `relays` goes in as raw JSON, `id` and `token` between quotes as they are.
// Cases use this to plant wrong types and invalid bytes. The key order matters too, since the
// stored form is compared with this text exactly.
std::string obj(const std::string& id, const std::string& relays, const std::string& token) {
  return R"({"id":")" + id + R"(","relays":)" + relays + R"(,"token":")" + token + R"("})";
}

TEST(Pairing, ChecksInOrder) {
  const auto key = public_key();
  const std::string hex = qz::text::hex_encode(key);
  std::string upper_hex = hex;
  for (char& c : upper_hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  const std::string good = obj(hex, R"(["https://relay.example/"])", "tok");
  // Padding appears only when the JSON's length is not a multiple of three, so the case below
  // takes its expected result from how this text ends.
  const std::string padded = qz::text::base64_encode(good, qz::text::B64::url);

  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // The rows pin the order prefix, base64url, shape, id, relays. Where a text is wrong twice, the
  // earlier check must answer: id `zz` with a stray `=` gives the base64url error, not the id
  // error. Whitespace is accepted around the string but not inside the payload.
  const std::vector<Case> cases{
      {"plain", pairing_of(good), ""},
      {"spaces, tabs and a line break around", " \t" + pairing_of(good) + "\n", ""},
      {"extra key ignored", pairing_of(R"({"v":1,"id":")" + hex + R"(","relays":[],"token":"t"})"), ""},
      {"empty relays and empty token", pairing_of(obj(hex, "[]", "")), ""},
      {"array of three", pairing_of(R"([")" + hex + R"(",[],"t"])"), ""},
      {"base32 id upper", pairing_of(obj(base32(key, false), "[]", "t")), ""},
      {"base32 id lower", pairing_of(obj(base32(key, true), "[]", "t")), ""},
      {"relay with a port and path", pairing_of(obj(hex, R"(["https://r.example:8443/x","http://[::1]:3/"])", "t")),
       ""},
      {"prefix upper case", "QUILLORYP2P1:" + b64(good), "pairing string must start with quilloryp2p1:"},
      {"prefix without colon", "quilloryp2p1", "pairing string must start with quilloryp2p1:"},
      {"prefix alone", "quilloryp2p1:", "pairing payload shape"},
      {"padded payload", "quilloryp2p1:" + padded,
       padded.ends_with('=') ? "pairing string is not valid base64url" : ""},
      {"standard alphabet", "quilloryp2p1:" + b64(good).insert(4, "+"), "pairing string is not valid base64url"},
      {"wrapped over lines", "quilloryp2p1:" + b64(good).insert(10, "\n"), "pairing string is not valid base64url"},
      {"no token", pairing_of(R"({"id":")" + hex + R"(","relays":[]})"), "pairing payload shape"},
      {"relays null", pairing_of(R"({"id":")" + hex + R"(","relays":null,"token":"t"})"), "pairing payload shape"},
      {"key twice", pairing_of(R"({"id":")" + hex + R"(","id":"x","relays":[],"token":"t"})"), "pairing payload shape"},
      {"trailing junk", pairing_of(good + "x"), "pairing payload shape"},
      {"upper-case hex id", pairing_of(obj(upper_hex, "[]", "t")), "pairing has a bad endpoint id"},
      {"id off the curve", pairing_of(obj(off_curve_hex(), "[]", "t")), "pairing has a bad endpoint id"},
      {"id too short", pairing_of(obj("abcd", "[]", "t")), "pairing has a bad endpoint id"},
      {"second relay bad", pairing_of(obj(hex, R"(["https://ok.example/","not a url"])", "t")),
       "pairing has a bad relay url `not a url`"},
      {"first bad relay named", pairing_of(obj(hex, R"(["nope","also nope"])", "t")),
       "pairing has a bad relay url `nope`"},
      {"http without host", pairing_of(obj(hex, R"(["https://"])", "t")), "pairing has a bad relay url `https://`"},
      {"bad base64 is never a bad id", "quilloryp2p1:" + b64(obj("zz", "[]", "t")) + "=",
       "pairing string is not valid base64url"},
  };
  for (const auto& c : cases) {
    auto r = parse_pairing(c.text);
    if (c.error.empty()) {
      // The streamed message is built only when the check fails, so `error()` is not called on an
      // accepted result.
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // `rfind` from position 0 can match only at the start, so `c.error` is a required beginning
      // and the parser may add detail after it.
      EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << c.name << ": " << r.error().to_string();
    }
  }
}

TEST(Pairing, TheStoredFormHasNoTokenAndReadsBack) {
  const std::string hex = qz::text::hex_encode(public_key());
  auto full = parse_pairing(pairing_of(obj(hex, R"(["https://a.example/","https://b.example/"])", "transport-secret")));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->token, "transport-secret");
  const std::string stored = without_token(*full);
  EXPECT_EQ(stored.find("transport-secret"), std::string::npos);
  // The token is emptied, not left out: a payload without the `token` key is refused for its
  // shape, and the stored text must parse again.
  EXPECT_EQ(stored, pairing_of(obj(hex, R"(["https://a.example/","https://b.example/"])", "")));
  auto again = parse_pairing(stored);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, full->id);
  EXPECT_EQ(again->relays, full->relays);
  EXPECT_EQ(again->token, "");
  // Stripping a text that has no token changes nothing, so a stored form can be stored again.
  EXPECT_EQ(without_token(*again), stored);
}

// Texts made to hurt a reader: each is refused with the error of the check it fails, and nothing breaks.
TEST(Pairing, HostileTextsAreRefusedWithTheirCheck) {
  const std::string hex = qz::text::hex_encode(public_key());
  // Ten thousand good urls, each with its comma, then `ok` closes the list as valid JSON. The
  // reader must pass all the good ones before it meets the bad one.
  std::string many_relays = "[";
  for (int i = 0; i < 10000; ++i) many_relays += "\"https://r" + std::to_string(i) + ".example/\",";
  many_relays += "\"ok\"]";
  std::string junk(1 << 20, '\0');
  // A fixed pattern, the same on each run: 7, 138, 18 and so on. As 251 is prime, it goes through
  // all values from 0 to 250 before repeating.
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) % 251);
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Each text is built to pass the checks before the one it names. A run of `A` is valid base64url
  // that decodes to zero bytes, so it fails only as JSON. The NUL in the id is a JSON escape, so
  // the shape holds and the id is refused. The last row gives its length, 13 prefix characters
  // plus one, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"nested a hundred thousand deep", pairing_of(std::string(100000, '[') + std::string(100000, ']')),
       "pairing payload shape"},
      {"a megabyte of random bytes", pairing_of(junk), "pairing payload shape"},
      {"a megabyte of base64url that is not JSON", "quilloryp2p1:" + std::string(1 << 20, 'A'),
       "pairing payload shape"},
      {"bytes that are not UTF-8 in the token", pairing_of(obj(hex, "[]", "\xff\xfe")), "pairing payload shape"},
      {"a NUL in the id", pairing_of(R"({"id":"\u0000","relays":[],"token":"t"})"), "pairing has a bad endpoint id"},
      {"the all-ones id", pairing_of(obj(std::string(64, 'f'), "[]", "t")), "pairing has a bad endpoint id"},
      {"ten thousand relays, the last bad", pairing_of(obj(hex, many_relays, "t")), "pairing has a bad relay url `ok`"},
      {"a relay that is a number", pairing_of(obj(hex, "[7]", "t")), "pairing payload shape"},
      {"a relay with a control character", pairing_of(obj(hex, R"(["https://a\u0001b.example/"])", "t")),
       "pairing has a bad relay url"},
      {"a prefix followed by a NUL", std::string("quilloryp2p1:\0", 14), "pairing string is not valid base64url"},
  };
  for (const auto& c : cases) {
    auto r = parse_pairing(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    // The output is cut at 200 characters because these inputs run to a megabyte and an error may
    // quote part of them.
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << c.name << ": " << r.error().to_string().substr(0, 200);
  }
}

// The payload's shape error never quotes what it found: a pairing string may carry a transport token.
TEST(Pairing, ErrorsNeverCarryTheToken) {
  // The same word stands in all three fields, so quoting any of them would show. `relays` is a
  // string instead of a list, which breaks the shape.
  auto r =
      parse_pairing(pairing_of(R"({"id":"transport-secret","relays":"transport-secret","token":"transport-secret"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().find("transport-secret"), std::string::npos) << r.error().to_string();
}

}  // namespace
