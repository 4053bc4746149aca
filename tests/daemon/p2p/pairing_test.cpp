// Writing pairing strings and choosing the relays they advertise; the collaboration reader reads them back.

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "core/settings/p2p_setting.hpp"
#include "daemon/collab/peers/pairing.hpp"
#include "daemon/p2p/identity.hpp"
#include "daemon/p2p/pairing.hpp"
#include "support/text.hpp"

namespace qz {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Checks the text form of a pairing in both directions, and which relays go into it. The helper
// strips the prefix and decodes the rest, so one test can compare the JSON inside byte for byte.
// The next test feeds a written string to the collaboration reader and expects the same id, relays
// and token. The last one works in a single temporary directory whose state builds up from step to
// step, so its order matters.
std::string payload_of(const std::string& pairing) {
  auto bytes = text::base64_decode(std::string_view(pairing).substr(p2p::pairing_prefix.size()), text::B64::url_nopad);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64url>";
}

TEST(P2pPairing, Payloads) {
  const std::array<std::uint8_t, 32> zero{};
  struct Case {
    std::vector<p2p::RelayUrl> relays;
    std::string token;
    std::string payload;
  };
  // Payloads are compared as text, so field order, the absence of spaces and the escaping of
  // quotes and backslashes are all fixed here.
  const Case cases[] = {
      {{}, "", R"({"id":")" + std::string(64, '0') + R"(","relays":[],"token":""})"},
      {{{"https://a.example/"}, {"https://b.example/"}},
       "t0k",
       R"({"id":")" + std::string(64, '0') +
           R"(","relays":["https://a.example/","https://b.example/"],"token":"t0k"})"},
      {{},
       "quote\" back\\slash",
       R"({"id":")" + std::string(64, '0') + R"(","relays":[],"token":"quote\" back\\slash"})"},
  };
  for (const auto& c : cases) {
    const std::string pairing = p2p::pairing_string(zero, c.relays, c.token);
    ASSERT_TRUE(pairing.starts_with("quilloryp2p1:"));
    const std::string encoded = pairing.substr(13);
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
    // Unpadded base64 takes the byte count times 4/3, rounded up: the 115-byte payload of the last
    // case gives 462 / 3 = 154 characters.
    EXPECT_EQ(encoded.size(), (c.payload.size() * 4 + 2) / 3);
    EXPECT_EQ(payload_of(pairing), c.payload);
  }
}

TEST(P2pPairing, ReadsBack) {
  TempDir dir;
  auto key = p2p::load_or_create_secret(dir.path());
  ASSERT_TRUE(key.ok());
  const std::vector<p2p::RelayUrl> relays{{"https://relay.example/"}};
  const std::string pairing = p2p::pairing_string(key->public_key, relays, "tok\"en");
  for (const std::string& text : {pairing, pairing + "\n", "  " + pairing + " "}) {
    auto back = collab::peers::parse_pairing(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->id, key->endpoint_id());
    EXPECT_EQ(back->relays, std::vector<std::string>{"https://relay.example/"});
    EXPECT_EQ(back->token, "tok\"en");
  }
  std::string upper = pairing;
  // Only the letters before the version digit change; the payload stays intact, so the refusal
  // comes from the prefix's case.
  for (std::size_t i = 0; i < 11; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_FALSE(collab::peers::parse_pairing(upper).ok());
  EXPECT_FALSE(collab::peers::parse_pairing(pairing + "==").ok());
}

TEST(P2pPairing, RelaysOfAProcessThatDoesNotListen) {
  TempDir dir;
  {
    ScopedEnv env("QZ_RELAY_URL", nullptr);
    auto fallback = p2p::pairing_relays(dir.path());
    ASSERT_TRUE(fallback.ok());
    EXPECT_TRUE(p2p::is_default_relay(*fallback));
  }
  // Stays set to the end of the test, so the saved relays below must win over it.
  ScopedEnv env("QZ_RELAY_URL", "https://env.example");
  EXPECT_EQ(p2p::relay_texts(*p2p::pairing_relays(dir.path())), std::vector<std::string>{"https://env.example/"});
  core::settings::p2p::Setting setting;
  setting.set_relays({"https://saved.example", "https://other.example"});
  ASSERT_TRUE(core::settings::p2p::save_setting(dir.path(), setting).ok());
  EXPECT_EQ(p2p::relay_texts(*p2p::pairing_relays(dir.path())),
            (std::vector<std::string>{"https://saved.example/", "https://other.example/"}));
  // A string where a boolean belongs: the unreadable setting must surface as an error, not fall
  // back to the environment's relay.
  testing::write_file(dir / "p2p.json", "{\"enabled\": \"yes\"}");
  auto bad = p2p::pairing_relays(dir.path());
  ASSERT_FALSE(bad.ok());
  // Matches only the start, leaving the parser's own detail free to change.
  EXPECT_EQ(bad.error().to_string().rfind("parsing " + (dir / "p2p.json").native(), 0), 0u);
}

}  // namespace
}  // namespace qz
