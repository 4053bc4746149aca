// `session.list` joined from each chat's cached row text: after every kind of change a row shows, the
// joined answer is byte for byte what the record writer makes of the freshly presented rows.

#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "daemon/engine/fixture.hpp"

namespace qz::engine::testing {
namespace {

// Agent cards whose display name a test changes while the daemon runs.
struct CardServices : HarnessPort {
  std::mutex m;
  std::string name;
  protocol::agents::AgentInfo agent_info(std::string_view agent_id) override {
    auto info = HarnessPort::agent_info(agent_id);
    std::lock_guard g(m);
    if (!name.empty()) info.display_name = name;
    return info;
  }
  void rename(std::string to) {
    std::lock_guard g(m);
    name = std::move(to);
  }
};

class ListedRowsTest : public EngineTest {
 protected:
  ListedRowsTest()
      : EngineTest([](const std::filesystem::path&, std::shared_ptr<core::db::Db>) {
          Ports ports;
          ports.harness = std::make_shared<CardServices>();
          return ports;
        }) {}

  std::string joined(bool include_hidden) {
    std::string out;
    for (const auto& part : *engine->chats().table().session_list_text(include_hidden)) out += *part;
    return out;
  }
  std::string written(bool include_hidden) {
    return json::to_text(engine->chats().table().session_rows(include_hidden));
  }

  void set_workspace(std::optional<std::string> label, std::optional<std::uint64_t> hidden_at) {
    const std::string path = (dir.path() / "proj").string();
    engine->workspaces().table().replace(WorkspaceInfo{workspace_key("local", path), "local", path, label, hidden_at});
  }

  CardServices& cards() { return static_cast<CardServices&>(*ports.harness); }

  struct Step {
    const char* what;
    std::function<void()> change;
    const char* shows = nullptr;  // text the full listing holds afterwards
  };
  // Makes each change in turn; after each the joined rows are the written ones.
  template <std::size_t N>
  void walk(const Step (&steps)[N]) {
    for (const auto& step : steps) {
      step.change();
      for (bool hidden : {true, false}) {
        // Twice: the first call may make rows again, the second answers from what the first kept.
        EXPECT_EQ(joined(hidden), written(hidden)) << step.what << " include_hidden=" << hidden;
        EXPECT_EQ(joined(hidden), written(hidden)) << step.what << " (kept) include_hidden=" << hidden;
      }
      if (step.shows) { EXPECT_NE(joined(true).find(step.shows), std::string::npos) << step.what; }
    }
  }
};

TEST_F(ListedRowsTest, TheJoinedRowsAreTheWrittenRowsAfterEveryKindOfChange) {
  auto a = load("s-a");
  auto b = load("s-b");
  a->update_meta([](auto& m) { m.created_at_ms = 30; });
  b->update_meta([](auto& m) { m.created_at_ms = 10; });
  SessionPtr c;

  const Step steps[] = {
      {"first listing", [] {}},
      {"title", [&] { a->update_meta([](auto& m) { m.title = "renamed \"chat\""; }); }, R"(renamed \"chat\")"},
      {"model", [&] { b->update_meta([](auto& m) { m.model = "fake-1"; }); }},
      {"chat hidden", [&] { a->update_meta([](auto& m) { m.hidden_at = 5; }); }},
      {"workspace labelled", [&] { set_workspace("Mine", std::nullopt); }, R"("workspace_label":"Mine")"},
      {"workspace hidden after one chat started", [&] { set_workspace("Mine", 20); }},
      {"workspace shown again", [&] { set_workspace(std::nullopt, std::nullopt); }},
      {"agent card renamed", [&] { cards().rename("Renamed agent"); }, "Renamed agent"},
      {"harness up without labels", [&] { go_live("s-b", b, "hang\n"); }},
      {"harness labels the model", [&] { adapter->set_model_label("Fake One"); }, R"("model_label":"Fake One")"},
      {"harness relabels the model", [&] { adapter->set_model_label("Fake One (new)"); }, "Fake One (new)"},
      {"harness gone", [&] { b->take_live(); }, R"("model_label":"fake-1")"},
      {"chat made", [&] { c = load("s-c"); }},
      {"same creation time as another", [&] { c->update_meta([](auto& m) { m.created_at_ms = 10; }); }},
      {"a chat moved to the front", [&] { a->update_meta([](auto& m) { m.created_at_ms = 1; }); }},
      {"a title again, the order kept", [&] { c->update_meta([](auto& m) { m.title = "third"; }); }, "third"},
      {"chat unloaded", [&] { engine->chats().table().sessions().erase_if_same("s-a", a); }},
  };
  walk(steps);
}

// With enough chats for several chunks of joined rows, a change in the first, a middle or the last chunk,
// one that moves a chat across chunks, chunks with nothing shown and more changes than the list can follow
// one by one all leave the joined answer the written rows'.
TEST_F(ListedRowsTest, ManyChatsInChunksStayTheWrittenRowsAfterEveryKindOfChange) {
  constexpr int kChats = 2 * static_cast<int>(ListedRows::kChunkRows) + 22;
  std::vector<SessionPtr> chats;
  for (int i = 0; i < kChats; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "s-%03d", i);
    chats.push_back(load(id));
    chats.back()->update_meta([i](auto& m) { m.created_at_ms = 100 + static_cast<std::uint64_t>(i); });
  }
  auto title = [&](int i, std::string t) { chats[i]->update_meta([t](auto& m) { m.title = t; }); };
  auto hide = [&](int i) { chats[i]->update_meta([](auto& m) { m.hidden_at = 7; }); };

  const Step steps[] = {
      {"first listing", [] {}},
      {"a title in a middle chunk", [&] { title(kChats / 2, "middle"); }, "middle"},
      {"titles in the first and the last chunk",
       [&] {
         title(0, "first");
         title(kChats - 1, "last");
       },
       "last"},
      {"a chat of the last chunk moved to the front",
       [&] { chats[kChats - 2]->update_meta([](auto& m) { m.created_at_ms = 1; }); }},
      {"a chat hidden in a middle chunk", [&] { hide(kChats / 2 + 3); }},
      {"the whole first chunk hidden",
       [&] {
         hide(kChats - 2);
         for (int i = 0; i < static_cast<int>(ListedRows::kChunkRows) + 5; ++i) hide(i);
       }},
      {"more changes than are followed one by one",
       [&] {
         for (std::size_t k = 0; k < ChangeJournal::kKept + 10; ++k) chats[k % kChats]->update_meta([](auto&) {});
         title(kChats - 5, "after many");
       },
       "after many"},
      {"a chat unloaded from a middle chunk",
       [&] { engine->chats().table().sessions().erase_if_same("s-075", chats[75]); }},
      {"a chat made", [&] { load("s-new")->update_meta([](auto& m) { m.created_at_ms = 5000; }); }},
  };
  walk(steps);
}

// A call that finds nothing changed answers the text it answered last, without making it again; a change
// makes a new one. The list keeps no chat alive once the table let it go.
TEST_F(ListedRowsTest, AnUnchangedListIsTheKeptTextAndKeepsNoChatAlive) {
  auto a = load("s-a");
  std::weak_ptr<DaemonSession> b = load("s-b");
  for (bool hidden : {true, false}) {
    auto first = engine->chats().table().session_list_text(hidden);
    EXPECT_EQ(engine->chats().table().session_list_text(hidden), first) << "include_hidden=" << hidden;
  }
  auto before = engine->chats().table().session_list_text(true);
  a->update_meta([](auto& m) { m.title = "moved on"; });
  auto after = engine->chats().table().session_list_text(true);
  EXPECT_NE(after, before);
  EXPECT_NE(joined(true).find("moved on"), std::string::npos);

  ASSERT_TRUE(engine->chats().table().sessions().erase_if_same("s-b", b.lock()));
  EXPECT_EQ(joined(true), written(true));
  EXPECT_TRUE(b.expired());
}

}  // namespace
}  // namespace qz::engine::testing
