// The collaboration token a chat's launch carries is minted before the chat exists: a creation whose harness
// then fails leaves no token that still names the chat, while a chat that came to exist keeps its own.

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/collab/hooks/engine_hooks.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/engine/fixture.hpp"

namespace qz::collab {
namespace {

// `qz serve`'s collaboration hooks over a fake harness, keeping every token they mint.
struct MintingServices : EngineHooks, engine::HarnessPort {
  using EngineHooks::EngineHooks;
  // Null until the fixture's constructor sets it, which has to happen before the first chat is
  // created.
  std::shared_ptr<engine::testing::FakeAdapter> adapter;
  // Guards minted, which the launch appends to and the test body reads.
  std::mutex m;
  std::vector<std::string> minted;

  // The real hook mints and the token passes through unchanged; only a token that was really made
  // is recorded. The lock is taken after minting, so it covers just the list.
  std::optional<std::string> mint_chat_token(const std::string& session_id) override {
    auto token = EngineHooks::mint_chat_token(session_id);
    std::lock_guard l(m);
    if (token) minted.push_back(*token);
    return token;
  }
  rt::awaitable<Result<engine::AdapterGrant>> adapter_for(protocol::ids::Harness, engine::EnvPairs) override {
    co_return engine::AdapterGrant{adapter, nullptr};
  }
};

class UnbornToken : public engine::testing::EngineTest {
 protected:
  UnbornToken()
      : EngineTest([](const std::filesystem::path& data, std::shared_ptr<core::db::Db> db) {
          // The temporary stream closes at the end of this statement, so the settings are on disk
          // before the services are built over the same folder.
          std::ofstream(data / "collab.json")
              << R"({"enabled":true,"max_children":2,"default_workspace":"shared","external":"ask","global_access":false})";
          auto minting =
              std::make_shared<MintingServices>(data, std::make_shared<core::db::MessageStore>(std::move(db)), true);
          engine::Ports ports;
          // One object serves as both harness and collaboration hooks, so the launch that mints a
          // token also gets the fake adapter from it.
          ports.harness = minting;
          EngineHooks::plug(minting, ports);
          return ports;
        }) {
    // The lambda above runs while the base class is being built, before this member exists, so the
    // object is fetched back from the ports afterwards.
    minting = std::dynamic_pointer_cast<MintingServices>(ports.collab);
    minting->adapter = std::make_shared<engine::testing::FakeAdapter>(ex(), script("hang\n"));
    std::filesystem::create_directories(dir.path() / "proj");
  }

  // Both creations use the same parameters; only the adapter's state differs between them.
  Result<protocol::session::SessionMeta> create() {
    engine::CreateSessionParams p;
    p.workspace_path = (dir.path() / "proj").string();
    p.harness = "claude";
    auto e = engine;
    return run([e, p]() -> rt::awaitable<Result<protocol::session::SessionMeta>> {
      auto op = e->chats().launcher().create_session(p);
      auto r = co_await std::move(op);
      co_return r;
    });
  }

  // An empty string means nothing was minted yet.
  std::string last_minted() {
    std::lock_guard l(minting->m);
    return minting->minted.empty() ? std::string() : minting->minted.back();
  }

  std::shared_ptr<MintingServices> minting;
};

TEST_F(UnbornToken, AFailedCreationLeavesNoAcceptedTokenAndAMadeChatKeepsItsOwn) {
  auto collab = minting->collab();
  ASSERT_TRUE(minting->collab_enabled());

  minting->adapter->fail("start", "boom");
  auto failed = create();
  ASSERT_FALSE(failed.ok());
  const std::string orphan = last_minted();
  ASSERT_FALSE(orphan.empty()) << "the launch minted a token before the harness failed";
  EXPECT_FALSE(collab->chat_of_token(orphan));

  minting->adapter->heal("start");
  auto made = create();
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const std::string own = last_minted();
  // Proves that the second launch minted anew; otherwise last_minted would return the first token
  // again.
  ASSERT_NE(own, orphan);
  EXPECT_EQ(collab->chat_of_token(own), made->id);
  // Asked again now that a chat exists: creating one must not bring the failed launch's token
  // back.
  EXPECT_FALSE(collab->chat_of_token(orphan));
}

}  // namespace
}  // namespace qz::collab
