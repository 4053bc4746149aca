// The links to other machines and the tokens issued to them: files, replacement rules, reachability, the
// connection layer's admission kept in step, and tokens never in an error or a log line.

#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "daemon/collab/peers/links.hpp"
#include "daemon/collab/peers/pairing.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

#include "daemon/collab/test_files.hpp"

namespace {

using qz::collab::peers::Peers;
using qz::testing::LogCapture;
using qz::testing::TempDir;

using namespace qz::collab_test;

// Builds a pairing string around a signing key pair made afresh on each call, so two calls with
// the same token still differ in `id`; SetLinkReplacesAndKeepsNoTransportToken relies on that to
// tell which pairing was stored. The hex public key becomes `id` and the secret key is dropped.
// The token is pasted into the JSON unescaped, so pass no quotes or backslashes.
std::string pairing(const std::string& token) {
  // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so repeated
  // calls pass.
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const std::string json = R"({"id":")" +
                           qz::text::hex_encode(std::string_view(reinterpret_cast<char*>(pk), sizeof pk)) +
                           R"(","relays":[],"token":")" + token + R"("})";
  return "quilloryp2p1:" + qz::text::base64_encode(json, qz::text::B64::url_nopad);
}

// Every test gets its own directory, log capture and admission table. The table is shared with the
// Peers under test, so a test can ask it directly whether a change reached the connection layer. A
// second Peers on the same directory plays the part of a restart.
struct LinksTest : ::testing::Test {
  TempDir dir;
  LogCapture logs;
  std::shared_ptr<qz::engine::LinkTokens> admitted = std::make_shared<qz::engine::LinkTokens>();
};

// Missing store files are an ordinary first start, unlike a file with the wrong shape, which does
// log a warning.
TEST_F(LinksTest, EmptyDataDirLogsNothing) {
  Peers peers(dir.path(), admitted);
  EXPECT_TRUE(peers.links().empty());
  EXPECT_FALSE(peers.has_link("m-1"));
  EXPECT_TRUE(logs.lines.empty()) << logs.all();
}

TEST_F(LinksTest, SetLinkReplacesAndKeepsNoTransportToken) {
  Peers peers(dir.path(), admitted);
  const std::string first = pairing("transport-secret-1");
  ASSERT_TRUE(peers.set_link("m-a", "alpha", first, "  tok-a  ").ok());
  ASSERT_TRUE(peers.set_link("m-b", "beta", pairing("x"), "tok-b").ok());
  // Marked reachable first, so that the false seen after the replacement shows a reset and not
  // just an untouched default.
  peers.connections()->mark("m-a", true);
  EXPECT_TRUE(peers.links()[0].reachable);
  const std::string second = pairing("transport-secret-2");
  ASSERT_TRUE(peers.set_link("m-a", "alpha2", second, "tok-a2").ok());

  auto listed = peers.links();
  ASSERT_EQ(listed.size(), 2u);
  // Replacing drops the old entry and appends the new one: [m-a, m-b] becomes [m-b, m-a].
  EXPECT_EQ(listed[0].machine, "m-b");
  EXPECT_EQ(listed[1].machine, "m-a");
  EXPECT_EQ(listed[1].machine_name, "alpha2");
  EXPECT_FALSE(listed[1].reachable);  // a new link is unknown until a call gets through
  EXPECT_TRUE(listed[1].scoped);
  auto stored = peers.link("m-a");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, "tok-a2");
  auto parsed = qz::collab::peers::parse_pairing(stored->pairing);
  ASSERT_TRUE(parsed.ok());
  // Only the transport token is blanked in the stored pairing; the id must survive, and it is the
  // second pairing's.
  EXPECT_EQ(parsed->token, "");
  EXPECT_EQ(parsed->id, qz::collab::peers::parse_pairing(second)->id);
  const std::string file = read(dir / "collab_links.json");
  // The shared prefix is searched for, which covers both the -1 and the -2 token.
  EXPECT_EQ(file.find("transport-secret"), std::string::npos);

  // A machine id with spaces is kept as given and found only by that text.
  ASSERT_TRUE(peers.set_link(" m-c ", "gamma", pairing("x"), "t").ok());
  EXPECT_TRUE(peers.has_link(" m-c "));
  EXPECT_FALSE(peers.has_link("m-c"));

  // Across a restart the links read back in order.
  Peers again(dir.path(), admitted);
  ASSERT_EQ(again.links().size(), 3u);
  EXPECT_EQ(again.links()[1].machine, "m-a");
}

TEST_F(LinksTest, RefusalsChangeNothing) {
  Peers peers(dir.path(), admitted);
  struct Case {
    const char* machine;
    const char* name;
    std::string pairing;
    const char* token;
    const char* error;
  };
  // The second row is wrong twice, with a garbage pairing and a blank token. It expects the token
  // error, which pins the order of the checks: token before pairing. Whitespace alone counts as
  // empty for both the machine id and the token.
  const Case cases[] = {
      {" \t", "n", pairing("x"), "t", "machine id is empty"},
      {"m", "box", "garbage", "   ", "`token` is empty: mint one on box with collab.mint_token"},
      {"m", "box", "quilloryp2p1:", "t", "pairing payload shape"},
  };
  for (const auto& c : cases) {
    auto r = peers.set_link(c.machine, c.name, c.pairing, c.token);
    ASSERT_FALSE(r.ok()) << c.error;
    // rfind from position 0 is a "starts with" test, so an error may carry more detail after the
    // expected text.
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
  }
  auto minted = peers.mint_token("  ", "n");
  ASSERT_FALSE(minted.ok());
  EXPECT_EQ(minted.error().to_string(), "machine id is empty");
  EXPECT_TRUE(peers.links().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "collab_links.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "collab_tokens.json"));
}

TEST_F(LinksTest, MintedTokensAdmitUntilReplacedOrRemoved) {
  Peers peers(dir.path(), admitted);
  auto t1 = peers.mint_token("m-b", "beta");
  ASSERT_TRUE(t1.ok());
  EXPECT_EQ(t1->size(), 64u);
  EXPECT_EQ((*t1)[12], '4');
  // 44 is 32 + 12: the same fixed digit stands at the same place in each 32-character half of the
  // token.
  EXPECT_EQ((*t1)[44], '4');
  EXPECT_EQ(peers.machine_for_token(*t1), "m-b");
  EXPECT_EQ(admitted->machine_for_token(*t1), "m-b");

  auto t2 = peers.mint_token("m-b", "beta");
  ASSERT_TRUE(t2.ok());
  EXPECT_NE(*t1, *t2);
  for (const auto& lookup : {peers.machine_for_token(*t1), admitted->machine_for_token(*t1)}) EXPECT_FALSE(lookup);
  EXPECT_EQ(admitted->machine_for_token(*t2), "m-b");
  // Changes just the last character, and always to a different one ('0' becomes '1', anything else
  // becomes '0'), so a match on a prefix would be caught.
  std::string near = *t2;
  near.back() = near.back() == '0' ? '1' : '0';
  EXPECT_FALSE(peers.machine_for_token(near));
  EXPECT_FALSE(peers.machine_for_token(""));
  EXPECT_FALSE(admitted->machine_for_token(""));
  EXPECT_EQ(read(dir / "collab_tokens.json").find(*t1), std::string::npos);

  // Tokens survive a restart and the connection layer admits them from the start.
  auto fresh = std::make_shared<qz::engine::LinkTokens>();
  Peers again(dir.path(), fresh);
  EXPECT_EQ(fresh->machine_for_token(*t2), "m-b");

  // Removing a machine with a token but no link drops the token, then says it isn't linked.
  auto removed = peers.remove_link("m-b");
  // The call reports failure although it has changed state, so a caller can't read this error as
  // "nothing happened".
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().to_string(), "machine m-b isn't linked");
  EXPECT_FALSE(peers.machine_for_token(*t2));
  EXPECT_FALSE(admitted->machine_for_token(*t2));
  EXPECT_EQ(read(dir / "collab_tokens.json"), "[]\n");
  auto neither = peers.remove_link("m-z");
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().to_string(), "machine m-z isn't linked");
}

// One token is listed under two machines. Both lookups must settle on the same entry, m-2;
// otherwise a connection could be admitted as one machine and resolved as another.
TEST_F(LinksTest, DuplicatesLoadedFromAFileLastMatchWins) {
  const std::string a(64, 'a');
  write(dir / "collab_tokens.json", R"([{"machine":"m-1","machine_name":"x","token":")" + a +
                                        R"("},{"machine":"m-2","machine_name":"y","token":")" + a + R"("}])");
  Peers peers(dir.path(), admitted);
  EXPECT_EQ(peers.machine_for_token(a), "m-2");
  EXPECT_EQ(admitted->machine_for_token(a), "m-2");
}

TEST_F(LinksTest, RemovingTheLastLinkWritesAnEmptyList) {
  Peers peers(dir.path(), admitted);
  ASSERT_TRUE(peers.set_link("m-a", "a", pairing("x"), "t").ok());
  peers.connections()->mark("m-a", true);
  ASSERT_TRUE(peers.remove_link("m-a").ok());
  EXPECT_EQ(read(dir / "collab_links.json"), "[]\n");
  EXPECT_TRUE(peers.links().empty());
  // Linking the same id again after a removal must not bring back the reachable mark set above.
  ASSERT_TRUE(peers.set_link("m-a", "a", pairing("x"), "t").ok());
  EXPECT_FALSE(peers.links()[0].reachable);
}

// A hand-edited file naming a machine twice: both are listed, the first is the one dialled.
TEST_F(LinksTest, UnscopedLinksLoadAndAreCountedInOneWarning) {
  // A null token and an absent one are both accepted and load as unscoped.
  write(dir / "collab_links.json", R"([{"machine":"m","machine_name":"first","pairing":"p","token":null},
                                       {"machine":"m","machine_name":"second","pairing":"p"}])");
  Peers peers(dir.path(), admitted);
  ASSERT_EQ(peers.links().size(), 2u);
  EXPECT_FALSE(peers.links()[0].scoped);
  ASSERT_TRUE(peers.link("m").has_value());
  EXPECT_EQ(peers.link("m")->machine_name, "first");
  ASSERT_EQ(logs.count("still dial with a full pairing string"), 1u);
  // The two links share one warning that carries their number, instead of one warning each.
  EXPECT_EQ(logs.count("links=2"), 1u) << logs.all();

  // Valid JSON, but an object where a list is expected: the whole store counts as unreadable and
  // no entry is salvaged from it.
  write(dir / "collab_links.json", R"({"machine":"m"})");
  Peers broken(dir.path(), admitted);
  EXPECT_TRUE(broken.links().empty());
  ASSERT_EQ(logs.count("store is unreadable; starting empty"), 1u);
  EXPECT_EQ(logs.count("file=collab_links.json"), 1u) << logs.all();
  // Starting empty doesn't block later writes: the new link replaces the unreadable content, and
  // the next load finds exactly that one link.
  ASSERT_TRUE(broken.set_link("m-new", "n", pairing("x"), "t").ok());
  Peers reread(dir.path(), admitted);
  ASSERT_EQ(reread.links().size(), 1u);
}

// A failed write still changes the list in memory: the new token admits, the old one does not.
TEST_F(LinksTest, FailedWritesKeepTheChangeInMemory) {
  Peers peers(dir.path(), admitted);
  auto t1 = peers.mint_token("m-b", "beta");
  ASSERT_TRUE(t1.ok());
  std::filesystem::remove(dir / "collab_tokens.json");
  // A directory in the file's place makes the write fail whatever the user's permissions, since it
  // can't be opened for writing or replaced by renaming a file over it. The entry inside keeps it
  // from being removed as an empty directory.
  std::filesystem::create_directory(dir / "collab_tokens.json");
  std::filesystem::create_directory(dir / "collab_tokens.json" / "x");
  auto t2 = peers.mint_token("m-b", "beta");
  ASSERT_FALSE(t2.ok());
  EXPECT_EQ(t2.error().to_string().rfind("writing " + (dir / "collab_tokens.json").native(), 0), 0u)
      << t2.error().to_string();
  // The failed call hands back no token, yet the machine's previous one has already stopped
  // working.
  EXPECT_FALSE(peers.machine_for_token(*t1));
}

// Neither error texts nor log lines ever carry a token or a pairing string's transport token.
TEST_F(LinksTest, SecretsStayOutOfErrorsAndLogs) {
  Peers peers(dir.path(), admitted);
  auto minted = peers.mint_token("m-b", "beta");
  ASSERT_TRUE(minted.ok());
  std::vector<std::string> texts;
  const std::string transport = "transport-secret-zz";
  // Each call passes secrets along with something to object to: a bad payload, a stray trailing
  // character, an empty machine id. An error that quoted its input would give them away.
  for (auto r : {peers.set_link("m-b", "beta", "quilloryp2p1:" + transport, "tok-secret-1"),
                 peers.set_link("m-b", "beta", pairing(transport) + "%", "tok-secret-1"),
                 peers.set_link("", "beta", pairing(transport), "tok-secret-1")})
    if (!r.ok()) texts.push_back(r.error().to_string());
  // The entry holds the real token and then a second `token` key with a number, so a load message
  // that quoted the file's text would expose it.
  write(dir / "collab_tokens.json", R"([{"machine":"m","machine_name":"n","token":")" + *minted + R"(","token":1}])");
  Peers reread(dir.path(), admitted);
  // Taken last, so the scan also covers what was logged while minting, linking and reloading.
  texts.push_back(logs.all());
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(*minted), std::string::npos) << t;
    EXPECT_EQ(t.find("tok-secret-1"), std::string::npos) << t;
    EXPECT_EQ(t.find(transport), std::string::npos) << t;
  }
}

}  // namespace
