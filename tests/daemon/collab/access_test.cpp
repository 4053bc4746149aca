// Principals, authorities and the reach and control rules, over a table of chats: a launch tree on this
// machine, a chat launched from another machine, read grants, an external participant, and the settings.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/access/rules.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab::testing {
namespace {

using namespace qz::collab::access;
using qz::protocol::session::ParentRef;

// Decides who a caller is, which chat holds its authority, and what it may do to another chat,
// checked over in-memory tables in place of the daemon's own chats and linked machines. The
// fixture's helpers fill the held chats and build principals from them; a Judge then ties together
// Collab, the chat tables and the remote answers for the rules to consult. Grants, tokens and
// settings live in Collab, so a test must make them before it asks for a decision. Coroutine rules
// are run to completion with block_on, while control and authority are plain calls.
class MapChats final : public Chats {
 public:
  // Held chats and stored rows are separate tables, so a test can put a chat in one and not the
  // other and see which lookup a rule relies on. The transparent comparator lets find take a
  // string_view without building a string.
  std::map<std::string, SessionMeta, std::less<>> held_chats;
  std::map<std::string, SessionMeta, std::less<>> rows;
  std::optional<SessionMeta> held(std::string_view id) const override {
    auto it = held_chats.find(id);
    return it == held_chats.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<SessionMeta> stored(std::string_view id) const override {
    auto it = rows.find(id);
    return it == rows.end() ? std::nullopt : std::optional(it->second);
  }
};

// A linked machine that answers with fixed children and parents.
class FixedRemote final : public RemoteRelations {
 public:
  std::map<std::string, std::vector<std::string>> children;  // target handle -> children's handles
  std::map<std::string, std::string> parents;                // remote handle -> its parent's handle
  // Counts both kinds of question, so an unchanged value means the linked machine was not asked at
  // all.
  int calls = 0;
  // An unlisted target yields an empty list, because operator[] creates one. The machine argument
  // is ignored, so these tests don't check which machine a question is sent to.
  qz::rt::awaitable<std::vector<std::string>> children_on(std::string, std::string target) override {
    ++calls;
    co_return children[target];
  }
  qz::rt::awaitable<std::optional<std::string>> parent_of(std::string handle, qz::protocol::events::PeerRef) override {
    ++calls;
    auto it = parents.find(handle);
    if (it == parents.end()) co_return std::nullopt;
    co_return it->second;
  }
};

// Declaration order matters: collab needs dir, and `here` is read from collab, so each must follow
// what it uses. GoogleTest builds a new fixture for each test, so grants, tokens and settings
// don't leak between them.
struct AccessTest : ::testing::Test {
  qz::testing::TempDir dir;
  qz::rt::Runtime runtime;
  Collab collab{dir.path(), std::make_shared<qz::engine::LinkTokens>()};
  MapChats chats;
  FixedRemote remote;
  std::string here = collab.this_machine();

  // `parent` is a machine and a chat id, such as {here, "root"}; the remaining ParentRef fields
  // stay empty.
  SessionMeta chat(const std::string& id, std::optional<std::pair<std::string, std::string>> parent = std::nullopt,
                   bool archived = false) {
    SessionMeta m;
    m.id = id;
    m.archived = archived;
    if (parent) m.parent = ParentRef{parent->first, "", parent->second, "", ""};
    return m;
  }
  // std::move is only a cast, so m.id is still intact when it is used as the key; the move happens
  // in the assignment that follows. Holding the same id again replaces the earlier chat.
  void hold(SessionMeta m) { chats.held_chats[m.id] = std::move(m); }
  // Each call builds a new Judge over the same fixture members, so an answer remembered between
  // decisions can't be kept in the Judge itself.
  Judge judge() { return Judge{collab, chats, &remote}; }
  // The id must already be held, since the optional is dereferenced unchecked; as_user has the
  // same precondition.
  Principal as_chat(const std::string& id) { return Principal{Principal::Kind::chat, *chats.held(id), {}, {}}; }
  Principal as_user(const std::string& id) { return Principal{Principal::Kind::user, *chats.held(id), {}, {}}; }
  // The machine is the part before the slash: "m-far/s-5" gives "m-far".
  Principal as_remote(const std::string& handle) {
    return Principal{Principal::Kind::remote, {}, handle, handle.substr(0, handle.find('/'))};
  }
  // Externals are looked up in Collab, not in the chat tables, so attach_external has to come
  // first.
  Principal as_external(const std::string& id) {
    return Principal{Principal::Kind::external, *collab.external_meta(id), {}, {}};
  }
  // Only these two settings vary between cases. The ASSERT returns from this helper alone; on
  // failure the calling test carries on.
  void settings(bool global_access, const char* external) {
    ASSERT_TRUE(collab.set_settings({true, 8, "shared", external, global_access}).ok());
  }
};

TEST_F(AccessTest, PrincipalFromTokenSessionOrVia) {
  hold(chat("s-1"));
  const auto token = collab.mint_token("s-1");
  // A token can be minted for an id that was never held; the error comes when the token is
  // resolved to a chat.
  const auto gone = collab.mint_token("s-gone");
  collab.attach_external("ext-bob", "Bob");
  const auto ext_token = collab.token_of("ext-bob");
  using K = Principal::Kind;
  struct Case {
    const char* name;
    std::optional<std::string> token, session;
    std::optional<std::string> via;
    std::variant<std::pair<K, std::string>, std::pair<CollabError::Kind, std::string>> want;
  };
  using Ok = std::pair<K, std::string>;
  using Err = std::pair<CollabError::Kind, std::string>;
  // A token takes precedence so fully that the unknown session s-404 beside it is not reported.
  // The `via` handle is trimmed before use, and it must name another machine: a local handle and a
  // bare id get the same refusal.
  const std::vector<Case> cases{
      {"token", token, std::nullopt, std::nullopt, Ok{K::chat, here + "/s-1"}},
      {"token wins over session", token, "s-404", std::nullopt, Ok{K::chat, here + "/s-1"}},
      {"external token", ext_token, std::nullopt, std::nullopt, Ok{K::external, here + "/ext-bob"}},
      {"unknown token", "f00", std::nullopt, std::nullopt,
       Err{CollabError::Kind::Unknown, "unknown session token (the chat was archived, or the daemon restarted)"}},
      {"token of a chat no longer held", gone, std::nullopt, std::nullopt,
       Err{CollabError::Kind::Unknown, "unknown session s-gone"}},
      {"session", std::nullopt, "s-1", std::nullopt, Ok{K::user, here + "/s-1"}},
      {"unknown session", std::nullopt, "s-9", std::nullopt, Err{CollabError::Kind::Unknown, "unknown session s-9"}},
      {"via", std::nullopt, std::nullopt, " m-far/s-5 ", Ok{K::remote, "m-far/s-5"}},
      {"via naming this machine", std::nullopt, std::nullopt, here + "/s-1",
       Err{CollabError::Kind::InvalidParams, "`via` must name a chat on the linked machine"}},
      {"via bare id", std::nullopt, std::nullopt, "s-1",
       Err{CollabError::Kind::InvalidParams, "`via` must name a chat on the linked machine"}},
      {"nothing", std::nullopt, std::nullopt, std::nullopt,
       Err{CollabError::Kind::InvalidParams, "invalid params: `token`, `session_id` or `via` is required"}},
  };
  for (const auto& c : cases) {
    std::optional<qz::protocol::events::PeerRef> via;
    if (c.via) via = qz::protocol::events::PeerRef{*c.via, "", "", ""};
    auto p = principal(collab, chats, c.token, c.session, via);
    if (c.want.index() == 0) {
      // GoogleTest evaluates the streamed text only on failure, so std::get<1> is not reached
      // while p holds a principal, where it would throw. The index has to be asserted before
      // std::get<0> below for the same reason.
      ASSERT_EQ(p.index(), 0u) << c.name << ": " << std::get<1>(p).message;
      EXPECT_EQ(std::get<0>(p).kind, std::get<0>(c.want).first) << c.name;
      EXPECT_EQ(handle_of(collab, std::get<0>(p)), std::get<0>(c.want).second) << c.name;
    } else {
      ASSERT_EQ(p.index(), 1u) << c.name;
      EXPECT_EQ(std::get<1>(p).kind, std::get<1>(c.want).first) << c.name;
      EXPECT_EQ(std::get<1>(p).message, std::get<1>(c.want).second) << c.name;
    }
  }
}

// Authority follows parent links upward until there is no parent, the parent is on another
// machine, or it can't be found.
TEST_F(AccessTest, ParticipantsAndAuthorities) {
  // root -> mid -> leaf on this machine; `far` launched from another machine; `orphan`'s parent is deleted;
  // `dispatched` has a recorded authority.
  hold(chat("root"));
  hold(chat("mid", std::pair{here, "root"}));
  hold(chat("leaf", std::pair{here, "mid"}));
  hold(chat("far", std::pair{"m-far", "s-5"}));
  hold(chat("orphan", std::pair{here, "deleted"}));
  hold(chat("dispatched", std::pair{here, "root"}));
  // These two rows are stored but not held, and differ in `archived`, which decides whether
  // participant_meta accepts them.
  chats.rows["old"] = chat("old", std::nullopt, true);
  chats.rows["live-row"] = chat("live-row");
  chats.held_chats["under-old"] = chat("under-old", std::pair{here, "old"});
  // put yields an error if it fails, so false here means that the authority was recorded.
  ASSERT_FALSE(qz::rt::block_on(
      runtime, collab.dispatches().put(std::nullopt, std::nullopt, std::pair{"dispatched", "m-x/boss"})));
  // A chain of 70 local links.
  hold(chat("c0"));
  for (int i = 1; i <= 70; ++i) hold(chat("c" + std::to_string(i), std::pair{here, "c" + std::to_string(i - 1)}));

  // An orphan still names its deleted parent, and `dispatched` gets its recorded m-x/boss rather
  // than root, its parent. The climb is bounded: from c70 it takes 64 links and stops at c6, since
  // 70 - 64 = 6, instead of going on to c0.
  const std::pair<const char*, std::string> cases[] = {
      {"root", here + "/root"},      {"mid", here + "/root"},    {"leaf", here + "/root"},     {"far", "m-far/s-5"},
      {"orphan", here + "/deleted"}, {"dispatched", "m-x/boss"}, {"under-old", here + "/old"}, {"c70", here + "/c6"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(authority_of_meta(collab, chats, *chats.held(id)), want) << id;
  // A remote caller is its own authority; its ancestors are not looked up.
  EXPECT_EQ(authority_of(collab, chats, as_remote("m-far/s-5")), "m-far/s-5");

  EXPECT_TRUE(participant_meta(collab, chats, "old"));        // archived row, not held
  EXPECT_FALSE(participant_meta(collab, chats, "live-row"));  // a row that is not archived
  EXPECT_FALSE(session_or_external(collab, chats, "old"));    // never reads the database
}

// One table of the rules: callers by kind, targets across the tree, grants and settings.
TEST_F(AccessTest, ReachAndControl) {
  hold(chat("root"));
  hold(chat("a", std::pair{here, "root"}));
  hold(chat("b", std::pair{here, "root"}));
  hold(chat("a1", std::pair{here, "a"}));
  hold(chat("lone"));
  hold(chat("gone", std::pair{here, "root"}, true));
  hold(chat("from-far", std::pair{"m-far", "p"}));
  hold(chat("sib-far", std::pair{"m-far", "p"}));
  hold(chat("launcher"));
  collab.attach_external("ext-bob", "Bob");
  // The reader comes first and the target second. A local reader is given by bare id, a remote one
  // by its full handle, as in the next line.
  collab.grant_read("lone", here + "/a");
  collab.grant_read("m-far/reader", here + "/b");
  // `launcher` started m-far/kid; the far machine knows it (children list) and m-far/sib's parent is p.
  remote.children[here + "/launcher"] = {"m-far/kid"};
  remote.parents["m-far/sib"] = "m-far/p";

  struct Case {
    const char* name;
    bool global;
    const char* external;
    // A function rather than a ready Principal, so the caller is built inside the loop, after the
    // case's settings have been applied.
    std::function<Principal()> caller;
    const char* target;
    Reach reach;
    bool control;
  };
  auto chat_ = [this](const char* id) { return [this, id] { return as_chat(id); }; };
  auto user_ = [this](const char* id) { return [this, id] { return as_user(id); }; };
  auto remote_ = [this](const char* h) { return [this, h] { return as_remote(h); }; };
  auto ext_ = [this](const char* id) { return [this, id] { return as_external(id); }; };
  // Reach and control are decided separately. Reach covers one step, to a parent, child or
  // sibling, while control goes down the whole launch chain: root controls its grandchild a1 but
  // has no reach to it. Global access adds reach and never control. With `external` set to "off",
  // a chat can't reach ext-bob even under global access, and ext-bob can't reach itself; only the
  // user still can. The siblings sib-far and from-far need no remote question, as both records
  // name m-far/p as parent.
  const std::vector<Case> cases{
      {"user reaches and controls", false, "ask", user_("lone"), "a1", Reach::full, true},
      {"user reaches an external with external off", false, "off", user_("lone"), "ext-bob", Reach::full, false},
      {"a chat reaches itself", false, "ask", chat_("a"), "a", Reach::full, false},
      {"parent to child", false, "ask", chat_("root"), "a", Reach::full, true},
      {"child to parent", false, "ask", chat_("a"), "root", Reach::full, false},
      {"siblings", false, "ask", chat_("a"), "b", Reach::full, false},
      {"grandparent: control without reach", false, "ask", chat_("root"), "a1", Reach::none, true},
      {"global access gives reach, not control", true, "ask", chat_("lone"), "a1", Reach::full, false},
      {"read grant", false, "ask", chat_("lone"), "a", Reach::read, false},
      {"unrelated", false, "ask", chat_("lone"), "b", Reach::none, false},
      {"archived sibling", false, "ask", chat_("a"), "gone", Reach::full, false},
      {"external reaches itself", false, "ask", ext_("ext-bob"), "ext-bob", Reach::full, false},
      {"external with external off reaches nothing", true, "off", ext_("ext-bob"), "ext-bob", Reach::none, false},
      {"nobody reaches an external with external off", true, "off", chat_("a"), "ext-bob", Reach::none, false},
      {"global access reaches an external", true, "ask", chat_("a"), "ext-bob", Reach::full, false},
      {"remote launcher of a chat here", false, "ask", remote_("m-far/p"), "from-far", Reach::full, true},
      {"remote child known through its machine", false, "ask", remote_("m-far/kid"), "launcher", Reach::full, false},
      {"remote sibling through its machine", false, "ask", remote_("m-far/sib"), "from-far", Reach::full, false},
      {"remote reader with a grant", false, "ask", remote_("m-far/reader"), "b", Reach::read, false},
      {"remote stranger", false, "ask", remote_("m-far/x"), "b", Reach::none, false},
      {"remote with global access", true, "ask", remote_("m-far/x"), "b", Reach::full, false},
      {"local siblings under a remote parent", false, "ask", chat_("sib-far"), "from-far", Reach::full, false},
  };
  for (const auto& c : cases) {
    settings(c.global, c.external);
    const Principal p = c.caller();
    // participant_meta finds ext-bob as well, which is not in the held chats.
    const SessionMeta target = *participant_meta(collab, chats, c.target);
    const Reach r = qz::rt::block_on(runtime, reach(judge(), p, target));
    EXPECT_EQ(r, c.reach) << c.name;
    // controls is not a coroutine: it answers without awaiting the linked machine.
    EXPECT_EQ(controls(judge(), p, target), c.control) << c.name;
  }
  // The children answer is remembered: the second decision asks nobody.
  const int before = remote.calls;
  // Global access must be off here, or the reach would be full without consulting the children
  // answer and the count would prove nothing. The remembered answer comes from the m-far/kid row
  // of the table, so this has to run after the loop.
  settings(false, "ask");
  EXPECT_EQ(qz::rt::block_on(runtime, reach(judge(), as_remote("m-far/kid"), *chats.held("launcher"))), Reach::full);
  EXPECT_EQ(remote.calls, before);
}

// check returns an empty optional when the action is allowed, so `want` is nullopt for those
// cases. Permission is judged before the archived state: `lone` is simply forbidden to message
// `gone`, and only its sibling `a`, which has reach, is told that it is archived. Cancelling needs
// control, so `a` can't cancel its parent root although it reaches it.
TEST_F(AccessTest, CheckTurnsRefusalsIntoErrors) {
  hold(chat("root"));
  hold(chat("a", std::pair{here, "root"}));
  hold(chat("gone", std::pair{here, "root"}, true));
  hold(chat("lone"));
  collab.grant_read("lone", here + "/a");
  settings(false, "ask");
  struct Case {
    const char* caller;
    const char* target;
    Action action;
    std::optional<std::pair<CollabError::Kind, std::string>> want;
  };
  const auto H = [&](const char* id) { return here + "/" + id; };
  const std::vector<Case> cases{
      {"root", "a", Action::read, std::nullopt},
      {"root", "a", Action::message, std::nullopt},
      {"root", "a", Action::cancel, std::nullopt},
      {"lone", "a", Action::read, std::nullopt},
      {"lone", "a", Action::message,
       std::pair{CollabError::Kind::Forbidden,
                 H("a") + " was attached for reading only; it can't be messaged from this chat"}},
      {"lone", "root", Action::read, std::pair{CollabError::Kind::Forbidden, "not permitted to read " + H("root")}},
      {"lone", "root", Action::message,
       std::pair{CollabError::Kind::Forbidden, "not permitted to message " + H("root")}},
      {"lone", "gone", Action::message,
       std::pair{CollabError::Kind::Forbidden, "not permitted to message " + H("gone")}},
      {"a", "gone", Action::message,
       std::pair{CollabError::Kind::Archived,
                 H("gone") + " is archived: it can be read, not messaged, until the user restores it"}},
      {"a", "root", Action::cancel,
       std::pair{CollabError::Kind::Forbidden, "not permitted to cancel " + H("root") +
                                                   ": only the chat that launched it (directly or through chats it "
                                                   "launched) or the user can"}},
  };
  for (const auto& c : cases) {
    auto r = qz::rt::block_on(runtime, check(judge(), as_chat(c.caller), *chats.held(c.target), c.action));
    // Both sides must agree here before c.want is dereferenced; permitted cases then skip the
    // message checks.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.caller << " -> " << c.target;
    if (!r) continue;
    EXPECT_EQ(r->kind, c.want->first);
    EXPECT_EQ(r->message, c.want->second);
  }

  // A handle on another machine is neither found nor an error: the result is an empty optional,
  // even though a chat with the id "a" exists here. An unknown id on this machine is an error.
  auto elsewhere = qz::rt::block_on(runtime, resolve_local(judge(), as_chat("root"), {"m-far", "a"}, Action::read));
  ASSERT_EQ(elsewhere.index(), 0u);
  EXPECT_FALSE(std::get<0>(elsewhere));
  auto unknown = qz::rt::block_on(runtime, resolve_local(judge(), as_chat("root"), {here, "nope"}, Action::read));
  ASSERT_EQ(unknown.index(), 1u);
  EXPECT_EQ(std::get<1>(unknown).message, "unknown chat " + H("nope"));
  auto found = qz::rt::block_on(runtime, resolve_local(judge(), as_chat("root"), {here, "a"}, Action::message));
  ASSERT_EQ(found.index(), 0u);
  EXPECT_EQ(std::get<0>(found)->id, "a");

  const auto archived = *chats.held("gone");
  // The flags stand for read, message and cancel. Archiving removes only the middle one, so with
  // full reach and control the other two remain.
  EXPECT_EQ(ops_for(Reach::full, true, archived), (qz::protocol::collab::CollabOps{true, false, true}));
  EXPECT_EQ(ops_for(Reach::read, false, *chats.held("a")), (qz::protocol::collab::CollabOps{true, false, false}));
  EXPECT_EQ(ops_for(Reach::none, false, *chats.held("a")), (qz::protocol::collab::CollabOps{false, false, false}));
}

// `authority` and `human` are taken only from the user's connection or a linked machine, never a token.
TEST_F(AccessTest, OnlyTheUserOrALinkedMachineMayAssertAnAuthority) {
  hold(chat("s-1"));
  collab.attach_external("ext-bob", "Bob");
  // The same chat s-1 passes as a user and fails as a chat below, so the principal's kind decides,
  // not the chat it names.
  EXPECT_TRUE(may_assert_authority(as_user("s-1")));
  EXPECT_TRUE(may_assert_authority(as_remote("m-far/x")));
  EXPECT_FALSE(may_assert_authority(as_chat("s-1")));
  EXPECT_FALSE(may_assert_authority(as_external("ext-bob")));
}

}  // namespace
}  // namespace qz::collab::testing
