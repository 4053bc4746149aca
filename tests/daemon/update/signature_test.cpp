// minisign signatures checked against what the real minisign program makes and refuses.

#include <gtest/gtest.h>

#include "daemon/update/minisign.hpp"
#include "daemon/update/world.hpp"

namespace qz::update::testing {
namespace {

// The payload and its signatures are made afresh for each test, so a test may overwrite the file
// without affecting another.
class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    file = world.tmp.path() / "payload";
    spit(file, std::string(200000, 'q') + "end");
    // A .pub file has a comment on its first line and the key on the second; verify_with_key takes
    // the key alone.
    key = std::string(text::trim(slurp(kKeys / "test.pub").substr(slurp(kKeys / "test.pub").find('\n') + 1)));
  }
  // Signing writes payload.minisig beside the file and a later call replaces it, so callers keep
  // the returned text.
  std::string sig_of(bool legacy, const std::string& k = "test") {
    World::sign(file, k, legacy);
    return slurp(fsys::path(file.native() + ".minisig"));
  }
  // What the real program says of the file and a signature text.
  bool minisign_accepts(const std::string& sig) {
    spit(world.tmp.path() / "check.minisig", sig);
    return sh("minisign -V -p " + q(kKeys / "test.pub") + " -m " + q(file) + " -x " +
              q(world.tmp.path() / "check.minisig") + " >/dev/null 2>&1")
               .exit_code == 0;
  }
  World world;
  fsys::path file;
  std::string key;
};

TEST_F(Signatures, AcceptsThePrehashedAndLegacyForms) {
  for (bool legacy : {false, true}) {
    auto sig = sig_of(legacy);
    EXPECT_TRUE(verify_with_key(file, sig, key).ok()) << legacy;
  }
}

TEST_F(Signatures, RefusesWhatMinisignRefuses) {
  auto good = sig_of(false);
  auto other = sig_of(false, "other");
  // The search starts with the newline because "untrusted comment: " contains the same words. The
  // pattern is 18 characters long, so adding 18 lands on the comment's first character.
  std::string tampered_comment = good;
  tampered_comment.replace(tampered_comment.find("\ntrusted comment: ") + 18, 1, "X");
  std::string flipped = good;
  // The second line is base64: character 20 begins byte 15, past the 2 algorithm and 8 key id
  // bytes, so the change hits the signature itself. Choosing between A and B guarantees a
  // different character.
  auto line2 = flipped.find('\n') + 1;
  flipped[line2 + 20] = flipped[line2 + 20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string sig;
    const char* error;
  };
  const Case cases[] = {
      {"another key", other, "signature check failed for"},
      {"tampered trusted comment", tampered_comment, "global signature does not match"},
      {"flipped signature byte", flipped, "signature check failed for"},
      {"not minisign", "hello\n", "is not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The real program has to refuse the text too, so a case that minisign accepts fails here.
    EXPECT_FALSE(minisign_accepts(c.sig));
    auto r = verify_with_key(file, c.sig, key);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
  // A file changed after signing.
  spit(file, "changed");
  // Comes last because the payload no longer fits any signature made above.
  EXPECT_FALSE(minisign_accepts(good));
  EXPECT_FALSE(verify_with_key(file, good, key).ok());
}

TEST_F(Signatures, NoSignatureAndABadKeyAreRefusedByName) {
  // A missing signature is refused by itself, with the file named, and is not treated as an
  // unsigned but usable file.
  auto none = verify_with_key(file, std::nullopt, key);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(),
            "no signature for " + file.native() + " — refusing (this qz only installs signed binaries)");
  // The signature is good here, so the refusal can come only from the unusable key.
  auto bad = verify_with_key(file, sig_of(false), "not a key");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("this build's QZ_UPDATE_PUBKEY is not a minisign public key"),
            std::string::npos);
}

// A build carrying another key would refuse what the test key signs.
TEST_F(Signatures, TheTestBuildCarriesTheTestKey) { EXPECT_EQ(release_key(), key); }

}  // namespace
}  // namespace qz::update::testing
