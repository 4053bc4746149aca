// A chat's collaboration status, references, children and event log, built over a real engine with the
// daemon's collaboration state: where each field comes from, the children index across changes of the
// session list, and what each kind of caller may do with a chat.

#include <gtest/gtest.h>

#include "daemon/collab/directory/relations.hpp"
#include "daemon/collab/directory/status.hpp"
#include "daemon/collab/with_collab.hpp"
#include "daemon/engine/fixture.hpp"

namespace qz::collab {
namespace {

using access::Principal;
using protocol::session::ParentRef;

// Builds chats with chosen creation times and parents in an engine whose machine is m-here, then
// compares what the directory functions derive from them. `status_of` works from a chat's metadata
// without a caller, while `status_for` also weighs who is asking, so `ops` awaits it on the
// runtime. The tests move chats between held, archived and deleted to show which fields come from
// the live session and which from its metadata.
class CollabStatusTest : public testing::WithCollab<engine::testing::EngineTest> {
 protected:
  // A loaded chat created at `created`, launched by `parent` (a chat here) when given.
  engine::SessionPtr chat(const std::string& id, std::uint64_t created, std::optional<std::string> parent = {}) {
    // The metadata is overwritten after loading, so order and parent are the test's choice. The
    // parent's machine must be the id of this machine, or a lookup under m-here would miss the
    // chat. The parent itself need not be loaded.
    auto s = load(id);
    s->update_meta([&](auto& m) {
      m.created_at_ms = created;
      m.title = "title " + id;
      if (parent) m.parent = ParentRef{"m-here", "box", *parent, "claude", "title " + *parent};
    });
    return s;
  }
  // Keeps the order in which `children_of` returns them, unsorted, so that the tests can check it.
  std::vector<std::string> children(const std::string& machine, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : children_of(*parts, *collab, machine, id)) out.push_back(m.id);
    return out;
  }
  protocol::collab::CollabOps ops(const SessionMeta& target, std::optional<Principal> caller) {
    auto e = parts;
    auto c = collab;
    return run([e, c, target, caller]() -> rt::awaitable<protocol::collab::CollabOps> {
      auto op = status_for(e, c, target, caller);
      auto s = co_await std::move(op);
      co_return s.ops;
    });
  }
};

// Follows one chat from loaded to archived to its folder deleted, with an outside participant in
// between for the fields that it can't have.
TEST_F(CollabStatusTest, FieldsOfAChatAnExternalParticipantAndAnArchivedChat) {
  auto s = chat("s-1", 1000, "s-0");
  s->update_meta([](auto& m) {
    m.branch = "feature";
    m.pending_approvals = 2;
  });
  // Known to the session alone and not part of its metadata, which is why the status loses it once
  // the chat is archived.
  s->know_agent_message("Done: all green");
  auto st = status_of(*parts, *collab, s->meta_copy());
  EXPECT_EQ(st.handle, "m-here/s-1");
  EXPECT_EQ(st.agent_id, "claude");
  EXPECT_EQ(st.machine, "m-here");
  EXPECT_EQ(st.machine_name, collab->machine_name());
  EXPECT_EQ(st.last_message, "Done: all green");
  EXPECT_EQ(st.branch, "feature");
  EXPECT_EQ(st.pending_approvals, 2u);
  EXPECT_EQ(st.workspace_path, (dir.path() / "proj").string());
  ASSERT_TRUE(st.parent);
  EXPECT_EQ(st.parent->session_id, "s-0");
  EXPECT_EQ(st.participant, "chat");
  // No caller is passed to `status_of`, so nothing is allowed.
  EXPECT_EQ(st.ops, (protocol::collab::CollabOps{false, false, false}));
  EXPECT_TRUE(st.collab_tools);
  EXPECT_EQ(st.last_activity_ms, 1000u);  // created at 1000, no activity recorded
  // A recorded activity takes over from the creation time: 5000 instead of 1000.
  s->update_meta([](auto& m) { m.last_activity_ms = 5000; });
  EXPECT_EQ(status_of(*parts, *collab, s->meta_copy()).last_activity_ms, 5000u);

  collab->attach_external("ext-bot", "Review bot");
  // The participant has no session in the engine. What would come from one, such as the workspace,
  // activity and last message, is left unset, not filled with an empty value.
  auto ext = status_of(*parts, *collab, *collab->external_meta("ext-bot"));
  EXPECT_EQ(ext.handle, "m-here/ext-bot");
  EXPECT_EQ(ext.agent_id, "bot");
  EXPECT_EQ(ext.title, "Review bot");
  EXPECT_EQ(ext.participant, "external");
  EXPECT_FALSE(ext.workspace_path);
  EXPECT_FALSE(ext.last_activity_ms);
  EXPECT_FALSE(ext.last_message);
  EXPECT_FALSE(ext.reception_paused);

  // The two references carry the same facts in different shapes: `peer_ref` joins machine and id
  // into one handle, `parent_ref` keeps them as separate fields.
  EXPECT_EQ(peer_ref(*collab, s->meta_copy()),
            (protocol::events::PeerRef{"m-here/s-1", "claude", "title s-1", collab->machine_name()}));
  EXPECT_EQ(parent_ref(*collab, s->meta_copy()),
            (ParentRef{"m-here", collab->machine_name(), "s-1", "claude", "title s-1"}));

  // Archived, the engine holds it no more: no last message, and its log is opened on its own until its
  // folder goes (then none, without a warning).
  ASSERT_TRUE(archive_or_delete("archive", "s-1").ok());
  // Read back from the database, as the engine no longer holds the chat; `status_of` still works,
  // since it takes metadata and not a session.
  auto row = core::db::SessionStore(db).get_session("s-1");
  ASSERT_TRUE(row.ok() && *row);
  auto archived = **row;
  EXPECT_TRUE(archived.archived);
  EXPECT_FALSE(status_of(*parts, *collab, archived).last_message);
  auto log = event_log_of(*parts, archived);
  ASSERT_TRUE(log);
  // The test still holds the old session through `s`, so a different pointer shows that the log
  // was opened afresh and not taken from there.
  EXPECT_NE(log, s->log);
  log.reset();
  std::filesystem::remove_all(engine->chats().table().session_dir("s-1"));
  EXPECT_FALSE(event_log_of(*parts, archived));
  EXPECT_EQ(rt::testing::LogCapture::get().count({"opening an archived chat's log failed"}), 0u);
  // A chat neither held nor archived has no log to read.
  auto stray = archived;
  // Changes the flag alone. The engine doesn't hold the chat, and without the flag it isn't looked
  // up as an archived one either.
  stray.archived = false;
  EXPECT_FALSE(event_log_of(*parts, stray));
  auto held = chat("s-2", 2);
  EXPECT_EQ(event_log_of(*parts, held->meta_copy()), held->log);
}

// s-c2 is loaded first but created later, at 30 against 20, so the expected order follows creation
// and not loading. s-g is a grandchild and must not appear under s-p.
TEST_F(CollabStatusTest, ChildrenInCreationOrderFromAnIndexRebuiltWhenTheSessionListChanges) {
  chat("s-p", 1);
  chat("s-c2", 30, "s-p");
  chat("s-c1", 20, "s-p");
  chat("s-g", 40, "s-c1");
  auto remote_child = chat("s-r", 50);
  // Set by hand because `chat` only gives parents on this machine.
  remote_child->update_meta([](auto& m) { m.parent = ParentRef{"m-other", "Laptop", "s-x", "codex", "X"}; });
  EXPECT_EQ(children("m-here", "s-p"), (std::vector<std::string>{"s-c1", "s-c2"}));
  EXPECT_EQ(children("m-here", "s-c1"), std::vector<std::string>{"s-g"});
  EXPECT_EQ(children("m-other", "s-x"), std::vector<std::string>{"s-r"});
  EXPECT_EQ(children("m-here", "s-nobody"), std::vector<std::string>{});
  // Machine and id must both match: s-p has children, but under m-here.
  EXPECT_EQ(children("m-other", "s-p"), std::vector<std::string>{});

  // The index stays until the session list changes: an archive changes it.
  ASSERT_TRUE(archive_or_delete("archive", "s-c1").ok());
  EXPECT_EQ(children("m-here", "s-p"), std::vector<std::string>{"s-c2"});
  // The archived s-c1 keeps its child, since the index goes by the parent named in the child's
  // metadata and the parent needn't be in the list.
  EXPECT_EQ(children("m-here", "s-c1"), std::vector<std::string>{"s-g"});
}

TEST_F(CollabStatusTest, OpsFollowTheCallersReachAndControl) {
  // Without global access, so that the tree and the grants decide.
  ASSERT_TRUE(collab->set_settings({true, 8, "shared", "ask", false}).ok());
  auto parent = chat("s-p", 1)->meta_copy();
  auto child = chat("s-c", 2, "s-p")->meta_copy();
  auto stranger = chat("s-x", 3)->meta_copy();
  auto reader = chat("s-r", 4)->meta_copy();
  collab->grant_read("s-r", "m-here/s-c");
  collab->attach_external("ext-bot", "Bot");
  auto bot = *collab->external_meta("ext-bot");
  // A copy with the flag set, while the engine's own chat stays as it is: the status goes by the
  // metadata passed in.
  auto archived_child = child;
  archived_child.archived = true;

  auto as = [](Principal::Kind kind, const SessionMeta& m) { return Principal{kind, m, {}, {}}; };
  using K = Principal::Kind;
  struct Case {
    const char* name;
    SessionMeta target;
    std::optional<Principal> caller;
    protocol::collab::CollabOps expected;
  };
  // Read the three flags by comparing rows. The launcher gets all of them, its child gets the
  // first two towards the launcher, and a read grant gives just the first. Archiving takes away
  // the second even for the user, and an outside participant lacks the third. A chat looking at
  // itself gets the first two.
  const std::vector<Case> cases = {
      {"no caller", child, std::nullopt, {false, false, false}},
      {"the user", child, as(K::user, child), {true, true, true}},
      {"the user, archived", archived_child, as(K::user, child), {true, false, true}},
      {"the user, external", bot, as(K::user, child), {true, true, false}},
      {"the launcher", child, as(K::chat, parent), {true, true, true}},
      {"the child, of its launcher", parent, as(K::chat, child), {true, true, false}},
      {"a stranger", child, as(K::chat, stranger), {false, false, false}},
      {"a read grant", child, as(K::chat, reader), {true, false, false}},
      {"itself", stranger, as(K::chat, stranger), {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ops(c.target, c.caller), c.expected);
  }
}

}  // namespace
}  // namespace qz::collab
