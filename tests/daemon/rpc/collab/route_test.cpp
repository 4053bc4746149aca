// The collaboration rows of the method table over a real engine with the daemon's collaboration state: a
// shared harness runtime's credential read as its chat's token, the callers of `collab.whoami`, names of
// the area without a row, and an engine without collaboration.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "daemon/collab/collab.hpp"
#include "daemon/collab/machine.hpp"
#include "daemon/collab/with_collab.hpp"
#include "daemon/engine/chats/launch/runtimes.hpp"
#include "daemon/rpc/rpc_fixture.hpp"

namespace qz::rpc::collab {
namespace {

using engine::testing::FakeAdapter;

// A runtime's adapter that reports the harness's own id of each chat it serves.
class NamedChats final : public FakeAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  // A handle missing from `names` gives nullopt, meaning a chat the runtime can't name. Lookup
  // goes by the handle's address, so two handles are never mistaken for each other even if they
  // carry the same harness id.
  std::optional<std::string> harness_session_id(const adapters::Handle& h) const override {
    auto it = names.find(&h);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  // Holds bare addresses and owns nothing: the handle's lifetime belongs to the live slot that
  // `on_runtime` fills.
  std::map<const adapters::Handle*, std::string> names;
};

// Shared by the registered runtime and by the requests built from `rt`, so a credential is refused
// only where a case spells out another secret or once the runtime is gone.
const std::string kSecret = "5ec2e7005ec2e7005ec2e7005ec2e7005ec2e7005ec2e7005ec2e7005ec2e700";

// Puts one shared runtime in the launcher's table before each test body runs. The table entry
// lasts as long as some copy of the lease does: the fixture holds one, and each chat made by
// `on_runtime` holds another.
class CollabRouteTest : public qz::collab::testing::WithCollab<qz::rpc::testing::RpcTest> {
 protected:
  CollabRouteTest() {
    served_collab = parts;
    runtime = std::make_shared<engine::runtimes::Runtime>();
    runtime->key = "shared";
    runtime->secret = kSecret;
    runtime->adapter = shared;
    // Inserted last, with key, secret and adapter already set, so the table never holds a
    // half-filled runtime.
    lease = engine->chats().launcher().runtimes().insert(runtime);
  }

  // A loaded chat served by the shared runtime under the harness id `harness_id`.
  engine::SessionPtr on_runtime(const std::string& id, const std::string& harness_id) {
    auto s = load(id);
    auto handle = std::make_shared<engine::testing::FakeHandle>();
    // Named before the slot is filled, so the chat is never live on a handle that
    // `harness_session_id` can't answer for.
    shared->names[handle.get()] = harness_id;
    // The slot takes its own copy of the lease, which is why a test must call `take_live()` on
    // each such chat before the runtime can leave the table.
    s->with_live([&](auto& slot) { slot = engine::LiveAdapter{shared, handle, "", std::nullopt, lease}; });
    return s;
  }

  // Built by its initializer ahead of the constructor body, which hands it to the runtime. Kept as
  // the derived type so that `on_runtime` can reach `names`.
  std::shared_ptr<NamedChats> shared = std::make_shared<NamedChats>(ex(), "");
  std::shared_ptr<engine::runtimes::Runtime> runtime;
  std::shared_ptr<engine::runtimes::RuntimeLease> lease;
};

// The whole expected reply as text, so field order and spacing count. Arguments are pasted in
// without JSON escaping: pass plain ids and titles only. For example, id `s-2` yields the handle
// `m-here/s-2`. The machine name is asked for at run time because it isn't a fixed value here.
std::string identity(const std::string& id, const std::string& agent, const std::string& title, bool child) {
  return R"({"id":7,"result":{"handle":"m-here/)" + id + R"(","session_id":")" + id + R"(","agent_id":")" + agent +
         R"(","title":")" + title + R"(","is_child":)" + (child ? "true" : "false") +
         R"(,"machine":"m-here","machine_name":")" + qz::collab::machine_name() + R"(","contract":2}})";
}

TEST_F(CollabRouteTest, ARuntimeCallerIsReadAsItsChatsTokenAndRefusedWhenItCannotBe) {
  auto one = on_runtime("s-1", "h-1");
  auto two = on_runtime("s-2", "h-2");
  load("s-3");  // not on the runtime
  // An unfinished fragment that stops right after `"session":`. Each case adds the value and the
  // closing braces: `"h-2"}}` ends the request, while `"h-1"},"token":"t"}` closes `runtime` and
  // puts `token` beside it.
  const std::string rt = R"("runtime":{"secret":")" + kSecret + R"(","session":)";
  struct Case {
    const char* method;
    std::string params;
    std::string reply;
  };
  // Asking for `h-2` shows that the harness id picks the chat, not the order of loading. The
  // made-up token `t` gets the combination error, so that check comes before any token lookup, and
  // an empty `via` already counts as present. An empty session is treated like a missing one, but
  // an empty secret is an unknown credential, not a missing field. `H-1` fails because ids are
  // matched by case.
  const std::vector<Case> cases = {
      {"collab.whoami", "{" + rt + R"("h-2"}})", identity("s-2", "claude", "proj", false)},
      {"collab.whoami", "{" + rt + R"("h-1"},"token":"t"})",
       error_line(-32602, "invalid params: `runtime` can't be combined with `token`, `session_id` or `via`")},
      {"collab.tree", "{" + rt + R"("h-1"},"session_id":"s-1"})",
       error_line(-32602, "invalid params: `runtime` can't be combined with `token`, `session_id` or `via`")},
      {"collab.status", "{" + rt + R"("h-1"},"via":{}})",
       error_line(-32602, "invalid params: `runtime` can't be combined with `token`, `session_id` or `via`")},
      {"collab.whoami", "{" + rt + R"(""}})", error_line(-32602, "invalid params: `runtime.session` is required")},
      {"collab.whoami", R"({"runtime":{"secret":")" + kSecret + R"("}})",
       error_line(-32602, "invalid params: `runtime.session` is required")},
      {"collab.whoami", R"({"runtime":{"session":"h-1"}})",
       error_line(-32602, "invalid params: missing field `secret`")},
      {"collab.whoami", R"({"runtime":{"secret":"elsewhere","session":"h-1"}})",
       error_line(-32001, "unknown runtime credential (the runtime stopped, or the daemon restarted)")},
      {"collab.whoami", R"({"runtime":{"secret":"","session":"h-1"}})",
       error_line(-32001, "unknown runtime credential (the runtime stopped, or the daemon restarted)")},
      {"collab.whoami", "{" + rt + R"("h-3"}})", error_line(-32001, "h-3 isn't a Quillory chat on this runtime")},
      {"collab.whoami", "{" + rt + R"("H-1"}})", error_line(-32001, "H-1 isn't a Quillory chat on this runtime")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    EXPECT_EQ(line(c.method, c.params), c.reply);
  }

  // The rewrite stands for the chat's token itself: a token minted earlier keeps working, and the runtime
  // caller is answered as that token is.
  const std::string token = collab->token_of("s-1");
  EXPECT_EQ(line("collab.whoami", "{" + rt + R"("h-1"}})"), identity("s-1", "claude", "proj", false));
  EXPECT_EQ(line("collab.whoami", R"({"token":")" + token + "\"}"), identity("s-1", "claude", "proj", false));
  // Still resolves after the runtime call, so answering that caller did not replace the chat's
  // token.
  EXPECT_EQ(collab->chat_of_token(token), "s-1");
  // A method whose record takes no token refuses the rewritten call; one that reads nothing answers.
  auto tree = call("collab.tree", "{" + rt + R"("h-1"}})");
  ASSERT_TRUE(tree.error);
  EXPECT_EQ(tree.error->code, -32602);
  EXPECT_TRUE(tree.error->message.starts_with("invalid params: ")) << tree.error->message;
  // The same credential passes here, so the refusal above comes from how `collab.tree` reads its
  // params, not from the runtime lookup.
  EXPECT_FALSE(call("collab.status", "{" + rt + R"("h-1"}})").error);

  // The runtime stopped once its last chat let go: its credential is unknown.
  one->take_live();
  // Three lease holders have to let go: the slots of `s-1` and `s-2`, and the fixture itself.
  // Leaving out any one keeps the runtime registered and the wait below fails.
  two->take_live();
  lease.reset();
  // Polled, so the test doesn't depend on the entry being gone the moment the last lease is
  // dropped.
  EXPECT_TRUE(eventually([&] { return engine->chats().launcher().runtimes().size() == 0; }));
  EXPECT_EQ(line("collab.whoami", "{" + rt + R"("h-1"}})"),
            error_line(-32001, "unknown runtime credential (the runtime stopped, or the daemon restarted)"));
}

TEST_F(CollabRouteTest, WhoamiAnswersForTheTokenFirstThenTheSessionAndRefusesWithoutACaller) {
  auto parent = load("s-p");
  auto child = load("s-c");
  // The parent is what turns `is_child` true in the expected replies; the new title tells this
  // chat apart from `s-p`, which keeps `proj`.
  child->update_meta([](auto& m) {
    m.parent = protocol::session::ParentRef{"m-here", "box", "s-p", "claude", "proj"};
    m.title = "child";
  });
  const std::string child_token = collab->token_of("s-c");
  const std::string ext_token = collab->attach_external("ext-helper", "Outside helper");
  struct Case {
    std::string params;
    std::string reply;
  };
  // A token decides alone: `nope` next to a valid `session_id` is refused, with no fall back to
  // the session. In array form a null leaves its position unset, so `[null,"s-p"]` names a
  // session, while `["s-p"]` puts the id in the token's place and is refused as an unknown token.
  // A third element is too many even when it is null.
  const std::vector<Case> cases = {
      {R"({"token":")" + child_token + "\"}", identity("s-c", "claude", "child", true)},
      {R"({"token":")" + child_token + R"(","session_id":"s-p"})", identity("s-c", "claude", "child", true)},
      {R"({"session_id":"s-p"})", identity("s-p", "claude", "proj", false)},
      {R"({"token":")" + ext_token + "\"}", identity("ext-helper", "helper", "Outside helper", false)},
      {R"({"token":"nope","session_id":"s-p"})",
       error_line(-32001, "unknown session token (the chat was archived, or the daemon restarted)")},
      {R"({"session_id":"s-gone"})", error_line(-32001, "unknown session s-gone")},
      {"{}", error_line(-32602, "invalid params: `token`, `session_id` or `via` is required")},
      {"null", error_line(-32602, "invalid params: `token`, `session_id` or `via` is required")},
      {"", error_line(-32602, "invalid params: `token`, `session_id` or `via` is required")},
      // An array fills `token` and `session_id` by position.
      {"[\"" + child_token + "\"]", identity("s-c", "claude", "child", true)},
      {R"([null,"s-p"])", identity("s-p", "claude", "proj", false)},
      {R"(["s-p"])", error_line(-32001, "unknown session token (the chat was archived, or the daemon restarted)")},
      {"[]", error_line(-32602, "invalid params: `token`, `session_id` or `via` is required")},
      {R"([null,"s-p",null])",
       error_line(-32602, "invalid params: invalid length 3, expected fewer elements in array")},
      {R"([null,7])", error_line(-32602, "invalid params: invalid type: integer `7`, expected a string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(line("collab.whoami", c.params), c.reply);
  }
  // Only the code and the prefix are pinned for these, so the rest of the message may change
  // without breaking the test.
  for (const char* refused : {R"("s-p")", R"({"via":{"handle":"m-2/s"}})", R"({"session_id":7})"}) {
    SCOPED_TRACE(refused);
    auto r = call("collab.whoami", refused);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, -32602);
    EXPECT_TRUE(r.error->message.starts_with("invalid params: ")) << r.error->message;
  }
  // A chat that was archived: its token is gone with it.
  ASSERT_TRUE(archive_or_delete("archive", "s-c").ok());
  // This token was answered in the table above, so the refusal is due to the archiving. The
  // message is the same one a made-up token gets.
  EXPECT_EQ(line("collab.whoami", R"({"token":")" + child_token + "\"}"),
            error_line(-32001, "unknown session token (the chat was archived, or the daemon restarted)"));
}

TEST_F(CollabRouteTest, NamesOfTheAreaWithoutARowAreUnknownMethods) {
  // Names are matched exactly: a different case, a trailing space or the bare prefix finds no row,
  // and the reply repeats the name as sent, trailing space included.
  for (const char* name : {"collab.Whoami", "collab.whoami ", "COLLAB.STATUS", "collab.", "collab.nothing", "collab"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(line(name, "{}"), error_line(-32601, std::string("unknown method: ") + name));
  }
}

// Built on `RpcTest` directly, without `WithCollab`, so the engine is given no collaboration
// state.
class NoCollabTest : public qz::rpc::testing::RpcTest {};

TEST_F(NoCollabTest, AnEngineWithoutCollaborationRefusesEveryRow) {
  for (const char* name : {"collab.whoami", "collab.status"}) {
    SCOPED_TRACE(name);
    // No chat `s` is loaded, yet the reply isn't `unknown session s`: the missing collaboration is
    // reported before the caller is looked up.
    EXPECT_EQ(line(name, R"({"session_id":"s"})"), error_line(-32030, "collaboration is off in Options"));
  }
}

}  // namespace
}  // namespace qz::rpc::collab
