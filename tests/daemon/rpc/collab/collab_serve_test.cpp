// The collaboration methods of one real `qz serve` over its socket: identity, status and chat trees of
// stored chats; the settings and their file; pairing, tokens and links on one machine.

#include <gtest/gtest.h>

#include <regex>

#include "daemon/collab/machine.hpp"
#include "daemon/collab/peers/pairing.hpp"
#include "daemon/p2p/identity.hpp"
#include "daemon/rpc/collab/serve_rows.hpp"
#include "sys/fs.hpp"

namespace qz::rpc::collab::testing {
namespace {

using json::Value;
using protocol::session::ParentRef;

Value parse(const std::string& text) { return Value::parse(text); }

// Runs two tables against one daemon: exact answers and errors first, then family shapes reduced
// to handles. One row is then compared in full, so the tables need not repeat each field.
TEST(CollabServe, IdentityStatusAndTreesOfStoredChats) {
  qz::testing::TempDir tmp;
  CollabDaemon d(tmp.path(), "m-a");
  // The fields are machine, machine name, session id, agent id and title. Machine `m-a` is this
  // daemon's own id, which makes the chats seeded with this reference local children of `s-root`.
  const ParentRef root{"m-a", "Desk", "s-root", "claude", "Root"};
  // The number is the chat's time in milliseconds: it orders the siblings, and the 5 of `s-far`
  // comes back as `last_activity_ms`. The chats are seeded before `start` so that the daemon meets
  // them as stored ones.
  d.seed("s-root", "Root", std::nullopt, 1);
  d.seed("s-kid1", "Kid one", root, 2);
  d.seed("s-kid2", "Kid two", root, 3);
  d.seed("s-kid3", "Archived kid", root, 4, true);
  d.seed("s-far", "Far", ParentRef{"m-other", "Laptop", "s-x", "codex", "X"}, 5);
  d.start();
  // Asked of the same function in the test process, because the name depends on the machine that
  // runs the test.
  const std::string name = qz::collab::machine_name();

  struct Case {
    const char* method;
    const char* params;
    // Either the whole result, an error from `error_of`, or a null `Value()` where just the code
    // -32602 matters and not the wording.
    Value expected;
  };
  // `collab.status` takes no notice of its params, so null and an array answer alike. An archived
  // chat such as `s-kid3` is unknown to `collab.whoami`, with the same message as an id that never
  // existed.
  const std::vector<Case> cases = {
      {"collab.status", "null", Value{{"machine", "m-a"}, {"machine_name", name}, {"enabled", true}, {"contract", 2}}},
      {"collab.status", R"(["any",1])",
       Value{{"machine", "m-a"}, {"machine_name", name}, {"enabled", true}, {"contract", 2}}},
      {"collab.whoami", R"({"session_id":"s-kid1"})",
       Value{{"handle", "m-a/s-kid1"},
             {"session_id", "s-kid1"},
             {"agent_id", "claude"},
             {"title", "Kid one"},
             {"is_child", true},
             {"machine", "m-a"},
             {"machine_name", name},
             {"contract", 2}}},
      {"collab.whoami", R"({"session_id":"s-kid3"})", error_of(-32001, "unknown session s-kid3")},
      {"collab.whoami", R"({"token":"f00d"})",
       error_of(-32001, "unknown session token (the chat was archived, or the daemon restarted)")},
      {"collab.tree", R"({"token":"f00d"})", Value()},  // a caller form the method does not take: -32602
      {"collab.tree", R"({})", error_of(-32602, "invalid params: missing field `session_id`")},
      {"collab.tree", R"(["s-root",0])",
       error_of(-32602, "invalid params: invalid length 2, expected fewer elements in array")},
      {"collab.tree", R"([])",
       error_of(-32602, "invalid params: invalid length 0, expected struct CollabTreeParams with 1 element")},
      {"collab.tree", R"(["s-none"])", error_of(-32001, "unknown session s-none")},
      {"collab.tree", R"({"session_id":"s-none"})", error_of(-32001, "unknown session s-none")},
      {"collab.children_of", R"({"parent_handle":"/s-root"})", error_of(-32602, "`/s-root` isn't a handle")},
      {"collab.children_of", R"({"parent_handle":"  "})", error_of(-32602, "`  ` isn't a handle")},
      {"collab.children_of", R"({})", error_of(-32602, "invalid params: missing field `parent_handle`")},
  };
  for (const auto& c : cases) {
    // The comparison sits on one line for the whole table, so the trace is what names the failing
    // case.
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    expect_answer(d.call(c.method, c.params), c.expected);
  }

  // Families: a child's tree is its launcher's (siblings in creation order, archived ones left out); a chat
  // whose launcher lives elsewhere is its own root; children are asked of this machine only.
  struct Family {
    const char* method;
    const char* params;
    const char* root;  // none for children_of
    std::vector<std::string> children;
  };
  // Take `s-kid2`: its parent is `m-a/s-root`, so that is the root, and the children are `s-kid1`
  // (time 2) and `s-kid2` (time 3), without the archived `s-kid3`. A handle without a machine part
  // means this machine. `children_of` matches the stored parent references, so `m-other/s-x` finds
  // `s-far` although that parent is not stored here, and a parent nobody names gives an empty list
  // instead of an error.
  const std::vector<Family> families = {
      {"collab.tree", R"({"session_id":"s-kid2"})", "m-a/s-root", {"m-a/s-kid1", "m-a/s-kid2"}},
      {"collab.tree", R"({"session_id":"s-root"})", "m-a/s-root", {"m-a/s-kid1", "m-a/s-kid2"}},
      {"collab.tree", R"({"session_id":"s-far"})", "m-a/s-far", {}},
      {"collab.tree", R"(["s-kid2"])", "m-a/s-root", {"m-a/s-kid1", "m-a/s-kid2"}},
      {"collab.children_of", R"({"parent_handle":"s-root"})", nullptr, {"m-a/s-kid1", "m-a/s-kid2"}},
      {"collab.children_of", R"({"parent_handle":"m-a/s-root"})", nullptr, {"m-a/s-kid1", "m-a/s-kid2"}},
      {"collab.children_of", R"({"parent_handle":"m-other/s-x"})", nullptr, {"m-a/s-far"}},
      {"collab.children_of", R"({"parent_handle":"m-a/s-nobody"})", nullptr, {}},
      {"collab.children_of", R"({"parent_handle":"m-a/s-kid1"})", nullptr, {}},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(std::string(f.method) + " " + f.params);
    const Value got = d.call(f.method, f.params);
    // An error object has no `children`, so the test ends here with the answer printed instead of
    // indexing into it.
    ASSERT_TRUE(got.is_object() && got.contains("children")) << got.dump();
    // The handles are compared as a list, so the order of the siblings is checked along with their
    // presence.
    EXPECT_EQ(handles_of(got["children"]), f.children);
    if (f.root) { EXPECT_EQ(got["root"].value("handle", ""), f.root); }
  }

  // The array form answers what the same value by name answers.
  EXPECT_EQ(d.call("collab.tree", R"(["s-root"])"), d.call("collab.tree", R"({"session_id":"s-root"})"));

  // One row whole: where each field comes from.
  const Value far = d.call("collab.children_of", R"({"parent_handle":"m-other/s-x"})")["children"][0];
  // The machine name and the workspace path differ from run to run and are spliced into the raw
  // text; both must therefore be free of characters that JSON escapes. The parent block is the
  // reference given to `seed`, field by field.
  const Value expected_far = parse(R"({"handle":"m-a/s-far","session_id":"s-far","agent_id":"claude","title":"Far",
      "machine":"m-a","machine_name":")" +
                                   name + R"(","state":"idle","pending_approvals":0,"archived":false,
      "last_message":null,"branch":null,"workspace_path":")" +
                                   (tmp.path() / "proj").string() + R"(",
      "parent":{"machine":"m-other","machine_name":"Laptop","session_id":"s-x","agent_id":"codex","title":"X"},
      "participant":"chat","ops":{"read":false,"message":false,"control":false},"reception_paused":false,
      "collab_tools":true,"last_activity_ms":5})");
  EXPECT_EQ(far, expected_far) << far.dump();
  d.stop();
}

TEST(CollabServe, SettingsAreBroughtIntoRangeStoredAndReadBack) {
  qz::testing::TempDir tmp;
  CollabDaemon d(tmp.path(), "m-a");
  d.start();
  // Read from the daemon instead of written out here, so the test does not fix what the defaults
  // are; they only serve as the starting value of `last`.
  const std::string defaults = d.call("collab.settings", "null").dump();
  struct Case {
    const char* settings;  // the `settings` object, or the whole params when it starts with "!"
    Value expected;        // the stored record, or the error
  };
  auto stored = [](bool enabled, int max, const char* workspace, const char* external, bool global) {
    return Value{{"enabled", enabled},
                 {"max_children", max},
                 {"default_workspace", workspace},
                 {"external", external},
                 {"global_access", global}};
  };
  // Values of the right type are corrected, others refused. In the first case 40 becomes 16, the
  // unknown `worktrees` becomes `shared`, `OFF` becomes `ask` because case counts, and the absent
  // `global_access` becomes false. Likewise 0 becomes 1, and ` worktree` with its leading space is
  // not trimmed but falls back to `shared`. -1 and 4294967296 (2^32) lie outside an unsigned
  // 32-bit number and are refused, not clamped. An extra key is ignored inside `settings` but
  // refused beside it.
  const std::vector<Case> cases = {
      {R"({"enabled":true,"max_children":40,"default_workspace":"worktrees","external":"OFF"})",
       stored(true, 16, "shared", "ask", false)},
      {R"({"enabled":false,"max_children":0,"default_workspace":"worktree","external":"auto","global_access":true})",
       stored(false, 1, "worktree", "auto", true)},
      {R"({"enabled":true,"max_children":16,"default_workspace":"shared","external":"off","extra":[1]})",
       stored(true, 16, "shared", "off", false)},
      {R"({"enabled":true,"max_children":17,"default_workspace":" worktree"})",
       stored(true, 16, "shared", "ask", false)},
      {R"({"enabled":true,"max_children":3})", error_of(-32602, "invalid params: missing field `default_workspace`")},
      {R"({"enabled":true,"max_children":-1,"default_workspace":"shared"})", Value()},
      {R"({"enabled":true,"max_children":4294967296,"default_workspace":"shared"})", Value()},
      {R"({"enabled":"yes","max_children":1,"default_workspace":"shared"})", Value()},
      {R"(!{"settings":{"enabled":true,"max_children":1,"default_workspace":"shared"},"other":1})", Value()},
      {"!{}", error_of(-32602, "invalid params: missing field `settings`")},
  };
  Value last = Value::parse(defaults);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // The `!` is only a mark of this table: it is skipped and the rest sent as the whole params;
    // other entries are wrapped in a `settings` object.
    const std::string params =
        c.settings[0] == '!' ? std::string(c.settings + 1) : std::string(R"({"settings":)") + c.settings + "}";
    expect_answer(d.call("collab.set_settings", params), c.expected);
    // Errors carry a `code` and the any-refusal cases are null, so `last` moves on only when a
    // record was stored. After the refusals it is still the fourth case: enabled, 16, `shared`,
    // `ask`, false.
    if (!c.expected.contains("code") && !c.expected.is_null()) last = c.expected;
    // A refusal changes nothing; what is read back, in memory and on disk, is the last stored record.
    EXPECT_EQ(d.call("collab.settings", R"({"whatever":[]})"), last);
    if (std::filesystem::exists(d.data() / "collab.json")) {
      auto file = sys::read_file(d.data() / "collab.json");
      ASSERT_TRUE(file.ok());
      EXPECT_EQ(Value::parse(*file).dump(), last.dump());
    }
  }
  // The fallbacks are opposite on purpose of the comparison: a status without `enabled` reads as
  // false and cannot match the stored true.
  EXPECT_EQ(d.call("collab.status", "{}").value("enabled", false), last.value("enabled", true));
  d.stop();

  // The stored record is the one in force after a restart.
  CollabDaemon again(tmp.path(), "m-a");
  again.start();
  EXPECT_EQ(again.call("collab.settings", "{}"), last);
  again.stop();
}

// Starts two daemons one after the other in the same directory, first without and then with P2P.
// The pairing string of the second is taken apart and each piece compared with the file or flag it
// comes from.
TEST(CollabServe, PairingNamesTheP2pEndpointAndIsRefusedWhileP2pIsOff) {
  qz::testing::TempDir tmp;
  CollabDaemon off(tmp.path(), "m-off");
  off.start();
  expect_answer(off.call("collab.pairing", "{}"), error_of(-32000, "P2P is off on this machine"));
  off.stop();

  CollabDaemon on(tmp.path(), "m-on");
  // Names under `.invalid` are reserved and never resolve, so the pairing string has to be
  // answered without a relay being reached.
  on.start({}, {"--p2p", "--relay-url", "https://relay.test.invalid"});
  const Value pairing = on.call("collab.pairing", "{}");
  ASSERT_TRUE(pairing.contains("pairing")) << pairing.dump();
  EXPECT_EQ(pairing["machine"], "m-on");
  EXPECT_EQ(pairing["machine_name"], qz::collab::machine_name());
  const std::string text = pairing["pairing"];
  auto read = qz::collab::peers::parse_pairing(text);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  auto key = qz::p2p::load_secret(on.data());
  // The loaded value is a result holding an optional: reading may fail, and a successful read may
  // find no key. Both are ruled out before the double dereference below.
  ASSERT_TRUE(key.ok() && key->has_value());
  EXPECT_EQ(read->id, (*key)->endpoint_id());
  // The relay was given without a final slash; the pairing string carries the URL in its
  // normalised form, with one.
  EXPECT_EQ(read->relays, std::vector<std::string>{"https://relay.test.invalid/"});
  auto transport = sys::read_file(on.data() / "qz.token");
  ASSERT_TRUE(transport.ok());
  EXPECT_EQ(read->token, *transport);
  EXPECT_EQ(on.call("collab.pairing", "[]")["pairing"], text);  // stable across calls
  on.stop();
  // The output is read after the stop, so what is printed during shutdown counts too. The pairing
  // string is looked for as well as the token, since it carries the token in encoded form.
  for (const std::string& secret : {*transport, text}) EXPECT_EQ(on.logged().find(secret), std::string::npos);
}

TEST(CollabServe, PairingTokensAndLinksOnOneMachine) {
  qz::testing::TempDir tmp;
  CollabDaemon d(tmp.path(), "m-a");
  d.start();
  // Another machine's pairing string, carrying its transport token; that machine is never reached here.
  const std::string transport = std::string(64, 'c');
  // A fixed seed, first byte 7 and the others zero, gives the same well-formed endpoint id in each
  // run.
  const std::string pairing_text =
      qz::collab::peers::write_pairing({qz::p2p::SecretKey::from_seed(std::array<std::uint8_t, 32>{7}).endpoint_id(),
                                        {"https://relay.test.invalid/"},
                                        transport});

  // `regex_match` must cover the whole text: exactly 64 lower-case hex digits, which is 32 bytes.
  // A failed mint yields an empty string below and does not match.
  const std::regex token_form("[0-9a-f]{64}");
  const std::string first = d.call("collab.mint_token", R"({"machine":"m-b","machine_name":"B"})").value("token", "");
  const std::string second = d.call("collab.mint_token", R"({"machine":"m-b","machine_name":"B"})").value("token", "");
  EXPECT_TRUE(std::regex_match(first, token_form)) << first;
  EXPECT_TRUE(std::regex_match(second, token_form)) << second;
  EXPECT_NE(first, second);

  // A fragment without braces, to be spliced in after the machine fields. Both its values are
  // acceptable, so a refused case that uses it fails for the one thing it changes.
  const std::string good = R"("pairing":")" + pairing_text + R"(","token":")" + second + "\"";
  struct Case {
    const char* method;
    std::string params;
    Value expected;  // null: any -32602
  };
  // The cases share one daemon and run in order: the empty `links` answer holds only before the
  // first link is stored. A machine id of blanks counts as empty. The message about a blank token
  // names the machine by the given `machine_name`, here Bee. The prefix is checked before the
  // encoding, so `hello` and `***` fail differently.
  const std::vector<Case> cases = {
      {"collab.links", "null", Value{{"links", Value::array()}}},
      {"collab.mint_token", R"({"machine":"  ","machine_name":"B"})", error_of(-32000, "machine id is empty")},
      {"collab.mint_token", R"({"machine":"m-b"})", error_of(-32602, "invalid params: missing field `machine_name`")},
      {"collab.set_link", R"({"machine":" ","machine_name":"B",)" + good + "}",
       error_of(-32000, "machine id is empty")},
      {"collab.set_link", R"({"machine":"m-b","machine_name":"Bee","pairing":")" + pairing_text + R"(","token":"   "})",
       error_of(-32000, "`token` is empty: mint one on Bee with collab.mint_token")},
      {"collab.set_link", R"({"machine":"m-b","machine_name":"B","pairing":"hello","token":"t"})",
       error_of(-32000, "pairing string must start with quilloryp2p1:")},
      {"collab.set_link", R"({"machine":"m-b","machine_name":"B","pairing":"quilloryp2p1:***","token":"t"})",
       error_of(-32000, "pairing string is not valid base64url: not in the base64url alphabet, padded, or with stray "
                        "trailing bits")},
      {"collab.set_link", R"({"machine":"m-b","machine_name":"B",)" + good + R"(,"extra":1})", Value()},
      {"collab.remove_link", R"({"machine":"m-zzz"})", error_of(-32000, "machine m-zzz isn't linked")},
      // Stored even though the probe finds nobody.
      {"collab.set_link", R"({"machine":"m-far","machine_name":"Far",)" + good + "}", Value::object()},
      {"collab.set_link", R"({"machine":"m-far","machine_name":"Far again",)" + good + "}", Value::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    expect_answer(d.call(c.method, c.params), c.expected);
  }
  // The second link replaced the first; the stored link keeps no transport token.
  EXPECT_EQ(d.call("collab.links", "{}"),
            parse(R"({"links":[{"machine":"m-far","machine_name":"Far again","reachable":false,"scoped":true}]})"));
  auto links_file = sys::read_file(d.data() / "collab_links.json");
  ASSERT_TRUE(links_file.ok());
  EXPECT_EQ(links_file->find(transport), std::string::npos);

  EXPECT_EQ(d.call("collab.remove_link", R"({"machine":"m-far"})"), Value::object());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(d.call("collab.links", "{}"), (Value{{"links", Value::array()}}));
  // Removing a machine that has no link still revokes the tokens issued to it.
  EXPECT_EQ(d.call("collab.remove_link", R"({"machine":"m-b"})"), error_of(-32000, "machine m-b isn't linked"));
  auto tokens_file = sys::read_file(d.data() / "collab_tokens.json");
  ASSERT_TRUE(tokens_file.ok());
  EXPECT_EQ(tokens_file->find(second), std::string::npos);

  d.stop();
  // Taken after the stop so that shutdown output is included. It covers the minted tokens,
  // including the one since revoked, and the two secrets that came in through `set_link`.
  const std::string logged = d.logged();
  for (const std::string& secret : {first, second, transport, pairing_text})
    EXPECT_EQ(logged.find(secret), std::string::npos);
}

}  // namespace
}  // namespace qz::rpc::collab::testing
