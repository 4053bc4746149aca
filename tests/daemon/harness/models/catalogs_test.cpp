// Kept model catalogs: answered at once from what is kept while a probe refreshes it, one probe per target
// shared by every caller, the file model-catalogs.json (owner-only, compact, rewritten whole), forgetting,
// the fallback to the home folder's catalog, eviction and the refusals. The probe here is scripted: what
// starting each harness for its models does is the adapters' tests' business.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/temp_dir.hpp"
#include "daemon/harness/models/catalogs.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/watch.hpp"
#include "support/rt_fixture.hpp"

namespace qz::harness_models {
namespace {

using namespace std::chrono_literals;
using protocol::session::ModelOption;
using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;

ModelCatalog catalog_of(const std::string& model) {
  ModelCatalog c;
  ModelOption o;
  o.value = model;
  o.efforts = {"low", "high"};
  c.models.push_back(o);
  c.default_model = model;
  return c;
}

class CatalogsTest : public rt::testing::RtTest {
 protected:
  CatalogsTest() {
    const char* old = std::getenv("HOME");
    saved_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home / "app");
    std::filesystem::create_directories(home / "lib");
  }
  ~CatalogsTest() override {
    release();
    group.stop_blocking();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }

  // Kept by the fixture: its probes end (the group is stopped) before it goes.
  Catalogs* make(Catalogs::Limits limits = {.probe = 60s, .wait = 1s, .kept = 200}) {
    made.push_back(std::make_unique<Catalogs>(
        group,
        [this](protocol::ids::Harness, EnvList, std::filesystem::path,
               std::optional<std::string>) -> rt::awaitable<Result<ModelCatalog>> {
          Result<ModelCatalog> answer = Error("no answer");
          {
            std::lock_guard l(m);
            ++calls;
            answer = next;
          }
          auto gate = gate_tx.subscribe();
          while (!gate.get())
            if (!co_await gate.changed()) break;
          co_return answer;
        },
        [this] { return data.path(); }, limits, [this] { return std::chrono::system_clock::time_point(++now * 1ms); }));
    return made.back().get();
  }
  void answer_next(Result<ModelCatalog> r) {
    std::lock_guard l(m);
    next = std::move(r);
  }
  void hold() { gate_tx.send(false); }
  void release() { gate_tx.send(true); }
  int probes() {
    std::lock_guard l(m);
    return calls;
  }

  CatalogAnswer ask(Catalogs& c, const std::string& id, std::optional<std::string> ws, bool fresh = false) {
    return run([&c, id, ws, fresh]() -> rt::awaitable<CatalogAnswer> {
      auto op = c.catalog(id, ws, fresh);
      CatalogAnswer a = co_await std::move(op);
      co_return a;
    });
  }
  static std::string model_of(const CatalogAnswer& a) {
    if (auto* e = std::get_if<CatalogError>(&a)) return "error " + std::to_string(e->code) + ": " + e->message;
    return std::get<ModelCatalog>(a).models.at(0).value;
  }
  // The store file's entries once the probes running now have stored their answers.
  json::Value stored() { return json::Value::parse(read_file(data / "model-catalogs.json")); }

  TempDir home, data;
  rt::TaskGroup group;
  std::mutex m;
  int calls = 0;
  Result<ModelCatalog> next = catalog_of("m1");
  std::atomic<int> now{1000};
  rt::WatchSender<bool> gate_tx = rt::Watch<bool>::channel(true).first;
  std::optional<std::string> saved_home_;
  std::vector<std::unique_ptr<Catalogs>> made;
};

TEST_F(CatalogsTest, TheFirstAnswerIsKeptOnDiskAndServedAtOnceAfterwards) {
  auto c = make();
  EXPECT_EQ(model_of(ask(*c, "codex", home.path().native() + "/app")), "m1");
  ASSERT_TRUE(rt::testing::eventually([&] { return std::filesystem::exists(data / "model-catalogs.json"); }));
  struct stat st {};
  ASSERT_EQ(::stat((data / "model-catalogs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_file(data / "model-catalogs.json");
  EXPECT_EQ(text,
            "[{\"wire\":\"codex\",\"agent\":null,\"workspace\":\"" + (home / "app").native() +
                "\",\"catalog\":{\"models\":[{\"value\":\"m1\",\"label\":\"\",\"provider\":null,\"efforts\":[\"low\","
                "\"high\"],\"default_effort\":null}],\"default_model\":\"m1\",\"default_effort\":null},"
                "\"probed_at_ms\":1001}]");

  // Kept: answered at once although the new probe does not answer; the same folder written another way.
  hold();
  answer_next(catalog_of("m2"));
  EXPECT_EQ(model_of(ask(*c, "codex", home.path().native() + "//app/")), "m1");
  ASSERT_TRUE(rt::testing::eventually([&] { return probes() == 2; }));
  // A second caller while it runs joins it: no new probe.
  EXPECT_EQ(model_of(ask(*c, "codex", home.path().native() + "/app")), "m1");
  EXPECT_EQ(probes(), 2);
  release();
  ASSERT_TRUE(rt::testing::eventually([&] { return stored()[0]["catalog"]["default_model"] == "m2"; }));
}

TEST_F(CatalogsTest, WithNothingKeptASlowProbeSaysSoAndAFailedOneFallsBackToWhatIsKept) {
  auto c = make();
  hold();
  EXPECT_EQ(model_of(ask(*c, "opencode", std::nullopt)),
            "error -32000: opencode catalog probe is taking longer than 1s; retry shortly");
  release();
  ASSERT_TRUE(rt::testing::eventually([&] { return std::filesystem::exists(data / "model-catalogs.json"); }));
  EXPECT_EQ(stored()[0]["workspace"], std::filesystem::canonical(home.path()).native());
  EXPECT_EQ(model_of(ask(*c, "opencode", std::nullopt)), "m1");

  // Fresh waits for the probe; a failed one gives what is kept, and without anything kept its error.
  answer_next(Error("port in use").context("starting opencode serve"));
  EXPECT_EQ(model_of(ask(*c, "opencode", std::nullopt, true)), "m1");
  EXPECT_EQ(model_of(ask(*c, "codex", std::nullopt, true)),
            "error -32000: codex catalog probe failed: starting opencode serve: port in use");
}

TEST_F(CatalogsTest, AFolderNeverProbedGetsTheHomeFoldersCatalogMeanwhile) {
  auto c = make();
  EXPECT_EQ(model_of(ask(*c, "claude", home.path().native() + "/app")), "m1");
  answer_next(catalog_of("home-model"));
  EXPECT_EQ(model_of(ask(*c, "claude_code", "~", true)), "home-model");
  answer_next(catalog_of("newer"));
  EXPECT_EQ(model_of(ask(*c, "claude", home.path().native() + "/app", true)), "newer");
  hold();
  // The home folder's wins over the newer one of another folder.
  EXPECT_EQ(model_of(ask(*c, "claude", "~/lib")), "home-model");
}

TEST_F(CatalogsTest, ForgettingDropsAHarnessAndKeepsARunningProbeFromStoring) {
  auto c = make();
  ask(*c, "codex", std::nullopt);
  ask(*c, "opencode", std::nullopt);
  ASSERT_TRUE(rt::testing::eventually([&] { return c->kept().size() == 2; }));
  c->forget("codex");
  EXPECT_EQ(c->kept().size(), 1u);
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["wire"], "opencode");

  // A forget while the probe runs: its waiter gets the answer, the store does not.
  hold();
  answer_next(catalog_of("late"));
  auto got = std::make_shared<std::promise<CatalogAnswer>>();
  auto answered = got->get_future();
  auto* kept = c;
  spawn(ex(), [kept, got]() -> rt::awaitable<void> {
    auto op = kept->catalog("codex", std::nullopt, true);
    CatalogAnswer a = co_await std::move(op);
    got->set_value(std::move(a));
  });
  ASSERT_TRUE(rt::testing::eventually([&] { return probes() == 3; }));
  c->forget("codex");
  release();
  EXPECT_EQ(model_of(answered.get()), "late");
  EXPECT_EQ(c->kept().size(), 1u);

  c->forget("nope");
  EXPECT_EQ(read_file(data / "model-catalogs.json"), "[]");
}

TEST_F(CatalogsTest, TheFileIsReadBackUnderTheFamilysNameAndABadOneIsIgnored) {
  const std::string entry = R"({"agent":null,"workspace":")" + (home / "app").native() +
                            R"(","catalog":{"models":[{"value":"kept"}]},"probed_at_ms":5,"wire":)";
  write_file(data / "model-catalogs.json", "[" + entry + "\"claude_code\"}," + entry + "\"nosuch\"}]");
  auto c = make();
  hold();
  EXPECT_EQ(model_of(ask(*c, "claude", home.path().native() + "/app")), "kept");
  EXPECT_EQ(c->kept().size(), 1u);

  write_file(data / "model-catalogs.json", R"([{"wire":"codex","workspace":"/x","catalog":{}}])");
  auto again = make();
  EXPECT_EQ(again->kept().size(), 0u);
}

TEST_F(CatalogsTest, OnlyTheOldestEntryOutsideTheHomeFolderIsEvicted) {
  auto c = make({.probe = 60s, .wait = 1s, .kept = 2});
  // Each waits for its own probe, so they are stored in this order.
  ask(*c, "codex", std::nullopt, true);  // the home folder
  ask(*c, "codex", home.path().native() + "/app", true);
  ask(*c, "codex", home.path().native() + "/lib", true);
  ASSERT_TRUE(rt::testing::eventually([&] { return probes() == 3 && c->kept().size() == 2; }));
  std::vector<std::string> folders;
  for (const auto& e : c->kept()) folders.push_back(e.workspace);
  EXPECT_EQ(folders,
            (std::vector<std::string>{std::filesystem::canonical(home.path()).native(), (home / "lib").native()}));
}

TEST_F(CatalogsTest, TargetsThatCannotBeResolvedAreRefused) {
  auto c = make();
  write_file(home / "file.txt", "x");
  EXPECT_EQ(model_of(ask(*c, "nope", std::nullopt)), "error -32602: unknown agent `nope`");
  EXPECT_EQ(model_of(ask(*c, "codex", "~/file.txt")),
            "error -32602: workspace_path `" + (home / "file.txt").native() + "` is not a directory");
  EXPECT_EQ(probes(), 0);
  // Without HOME the folder is the temporary directory.
  ::unsetenv("HOME");
  auto t = target("codex", std::nullopt, data.path());
  ASSERT_TRUE(std::holds_alternative<ProbeTarget>(t));
  EXPECT_EQ(std::get<ProbeTarget>(t).workspace, std::filesystem::temp_directory_path());
  EXPECT_EQ(std::get<ProbeTarget>(t).wire, "codex");
}

}  // namespace
}  // namespace qz::harness_models
