// Usage limits with an injected clock: when a wait starts and ends, when the daemon sends "continue", the
// attempt count carried across it, the settings, and usage accounting through the hub.

#include "daemon/engine/fixture.hpp"
#include "core/db/settings.hpp"

namespace qz::engine::testing {
namespace {

namespace items = protocol::items;
using protocol::ids::SessionState;
using protocol::usage::LimitWait;

constexpr std::uint64_t kNow = 1'800'000'000'000;

TEST(LimitRules, ResumeTime) {
  struct Case {
    std::optional<std::uint64_t> resets;
    std::uint32_t attempts;
    bool on;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {kNow + 600'000, 0, true, kNow + 630'000},  // 30 s after a reset still ahead
      {kNow + 600'000, 3, false, std::nullopt},   // continuation off
      {std::nullopt, 0, true, kNow + 900'000},    // 15 min
      {kNow, 1, true, kNow + 1'800'000},          // a reset that is not ahead counts as none
      {kNow - 5, 2, true, kNow + 3'600'000},
      {std::nullopt, 4, true, kNow + 14'400'000},
      {std::nullopt, 5, true, kNow + 21'600'000},  // capped at 6 h
      {std::nullopt, 4'000'000'000u, true, kNow + 21'600'000},
      {UINT64_MAX - 10, 0, true, UINT64_MAX},  // at the end of the range: saturated, never wrapped into the past
  };
  for (const auto& c : cases) EXPECT_EQ(limits::resume_at(kNow, c.resets, c.attempts, c.on), c.want) << c.attempts;
}

TEST(LimitRules, TotalsAndApplySpent) {
  ev::UsageInfo none;
  none.input_tokens = 5;
  EXPECT_EQ(limits::totals(none), std::nullopt);

  ev::UsageInfo u;
  u.total_tokens = 100;
  u.input_tokens = 60;
  u.output_tokens = 40;
  u.cost_usd = 0.5;
  auto t = limits::totals(u);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tokens, 100u);
  EXPECT_EQ(t->reported_kinds, core::db::kKindInput | core::db::kKindOutput);
  EXPECT_EQ(t->token_breakdown_complete, false);
  EXPECT_EQ(t->tokens_reported, true);

  // Written back: the reported kinds, zeros of unreported kinds left out; windows kept.
  ev::UsageInfo shown;
  shown.session_used_pct = 42;
  shown.cache_read_tokens = 9;
  limits::apply_spent(shown, *t);
  EXPECT_EQ(shown.total_tokens, 100u);
  EXPECT_EQ(shown.input_tokens, 60u);
  EXPECT_EQ(shown.cache_read_tokens, std::nullopt);
  EXPECT_EQ(shown.cost_usd, 0.5);
  EXPECT_EQ(shown.session_used_pct, 42);

  // No kind set and a complete breakdown: all four kinds, zeros included.
  core::db::UsageTotals complete;
  complete.tokens = 3;
  complete.input = 3;
  complete.token_breakdown_complete = true;
  ev::UsageInfo all;
  limits::apply_spent(all, complete);
  EXPECT_EQ(all.output_tokens, 0u);
  EXPECT_EQ(all.cache_write_tokens, 0u);
}

class LimitsTest : public EngineTest {
 protected:
  LimitsTest() : EngineTest(MakePorts{}, options(this)) {}
  // The clock reads `now`; the automatic "continue" is recorded in `prompts` and answered `prompt_result`.
  static Engine::Options options(LimitsTest* t) {
    Engine::Options o;
    o.wall_clock_ms = [t] { return t->now.load(); };
    o.limit_prompt = [t](std::string id, adapters::ContentBlocks content) -> rt::awaitable<Result<void>> {
      {
        std::lock_guard g(t->m);
        t->prompts.emplace_back(id, std::get<items::TextBlock>(content.at(0)).text);
      }
      co_return t->prompt_result;
    };
    return o;
  }

  std::optional<LimitWait> wait_of(const SessionPtr& s) { return s->meta_copy().limit_wait; }
  std::optional<LimitWait> stored_wait(const std::string& id) {
    return (*core::db::SessionStore(db).get_session(id))->limit_wait;
  }
  std::optional<limits::LimitCarry> carry(const std::string& id) { return engine->limits().carries().find(id); }
  // Returns once the continue tasks it started are done, however long a busy machine takes.
  void due(std::uint64_t at) {
    auto started = engine->limits().continue_due_waits(at);
    for (auto& task : started)
      run([&task]() -> rt::awaitable<void> {
        if (task) co_await task.join();
      });
  }
  static ev::TurnFailed rate_limited(std::optional<std::uint64_t> resets) {
    return ev::TurnFailed{"t", "limit", ev::TurnErrorCode{ev::RateLimited{resets, ev::LimitWindow::session}}};
  }
  static ev::ItemCompleted user(std::string text) {
    return ev::ItemCompleted{"u", items::UserMessage{{items::TextBlock{std::move(text)}}}};
  }

  std::atomic<std::uint64_t> now{kNow};
  // Written by the continue tasks on the runtime's threads.
  std::size_t prompt_count() {
    std::lock_guard g(m);
    return prompts.size();
  }
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> prompts;
  Result<void> prompt_result = ok();
};

TEST_F(LimitsTest, AWaitStartsContinuesAndCarriesItsAttempts) {
  auto s = load("s-1");
  hub(s, rate_limited(kNow + 600'000));
  auto wait = wait_of(s);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->resume_at_ms, kNow + 630'000);
  EXPECT_EQ(wait->attempts, 0u);
  EXPECT_EQ(wait->window, ev::LimitWindow::session);
  EXPECT_EQ(stored_wait("s-1"), wait);  // survives a restart

  due(kNow + 629'999);  // not yet
  EXPECT_TRUE(prompts.empty());
  due(kNow + 630'000);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], (std::pair<std::string, std::string>{"s-1", "continue"}));
  EXPECT_FALSE(wait_of(s));
  EXPECT_FALSE(stored_wait("s-1"));
  EXPECT_EQ(carry("s-1"), (limits::LimitCarry{1, true}));

  // The echo of "continue" keeps the count; the continued turn hits the limit again: 30 min this time.
  hub(s, user("continue"));
  EXPECT_EQ(carry("s-1"), (limits::LimitCarry{1, false}));
  now = kNow + 700'000;
  hub(s, rate_limited(std::nullopt));
  EXPECT_EQ(wait_of(s)->attempts, 1u);
  EXPECT_EQ(wait_of(s)->resume_at_ms, kNow + 700'000 + 1'800'000);
  EXPECT_FALSE(carry("s-1"));

  // A message of the user's own ends the wait and forgets the count.
  hub(s, user("try again"));
  EXPECT_FALSE(wait_of(s));
  hub(s, rate_limited(std::nullopt));
  EXPECT_EQ(wait_of(s)->attempts, 0u);
  // So does a turn that ends.
  hub(s, ev::TurnCompleted{"t", std::nullopt});
  EXPECT_FALSE(wait_of(s));
  EXPECT_EQ(kinds(s).back(), "session_limit");
}

TEST_F(LimitsTest, DueWaitOfABusyChatEndsWithoutAPromptAndAFailedContinueIsShown) {
  auto running = load("s-1");
  hub(running, rate_limited(std::nullopt));
  hub(running, ev::TurnStarted{"t2"});
  due(kNow + 900'000);
  EXPECT_TRUE(prompts.empty());
  EXPECT_FALSE(wait_of(running));

  auto idle = load("s-2");
  hub(idle, rate_limited(std::nullopt));
  prompt_result = no_live_process("session s-2 has no live process (send a message to resume it)");
  due(kNow + 900'000);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_FALSE(carry("s-2"));
  auto events = logged(idle);
  auto* notice = std::get_if<ev::Notice>(&events.back().payload);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->level, "warn");
  EXPECT_EQ(
      notice->message,
      "Couldn't continue after the usage limit reset: session s-2 has no live process (send a message to resume it)");
}

TEST_F(LimitsTest, ContinueNowWithoutAWait) {
  auto s = load("s-1");
  run([e = engine, s]() -> rt::awaitable<void> {
    auto op = e->limits().continue_now("s-1", s);
    co_await std::move(op);
  });
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(carry("s-1"), (limits::LimitCarry{1, true}));
  EXPECT_TRUE(kinds(s).empty());  // no wait to end
}

TEST_F(LimitsTest, SettingsAndThePerChatSwitch) {
  struct Case {
    const char* continue_text;
    const char* switch_text;
    bool continue_on;
    bool switch_on;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, true, false}, {"false", "true", false, true}, {"False", "True", true, false},
      {"0", "1", true, false},         {"true", "false", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.continue_text ? c.continue_text : "(none)");
    if (c.continue_text) {
      ASSERT_TRUE(core::db::SettingStore(db).set_setting(limits::kContinueAtReset, c.continue_text).ok());
    }
    if (c.switch_text) {
      ASSERT_TRUE(core::db::SettingStore(db).set_setting(limits::kSwitchAccountsOnLimit, c.switch_text).ok());
    }
    auto got = engine->limits().usage_settings();
    EXPECT_EQ(got.continue_at_reset, c.continue_on);
    EXPECT_EQ(got.switch_accounts_on_limit, c.switch_on);
  }

  auto s = load("s-1");
  auto set = [&](bool cont, bool sw) {
    return run([e = engine, cont, sw]() -> rt::awaitable<Result<void>> {
      auto op = e->limits().set_usage_settings(cont, sw);
      auto r = co_await std::move(op);
      co_return r;
    });
  };
  auto per_chat = [&](std::string id, bool on) {
    return run([e = engine, id, on]() -> rt::awaitable<Result<void>> {
      auto op = e->limits().set_limit_continue(id, on);
      auto r = co_await std::move(op);
      co_return r;
    });
  };
  ASSERT_TRUE(set(true, false).ok());
  hub(s, rate_limited(std::nullopt));
  EXPECT_TRUE(wait_of(s)->resume_at_ms);
  // Turning continuation off drops every resume time; turning it on gives none back.
  ASSERT_TRUE(set(false, true).ok());
  EXPECT_EQ(*core::db::SettingStore(db).get_setting(limits::kContinueAtReset), "false");
  EXPECT_EQ(*core::db::SettingStore(db).get_setting(limits::kSwitchAccountsOnLimit), "true");
  EXPECT_FALSE(wait_of(s)->resume_at_ms);
  EXPECT_FALSE(stored_wait("s-1")->resume_at_ms);
  ASSERT_TRUE(set(true, false).ok());
  EXPECT_FALSE(wait_of(s)->resume_at_ms);
  due(kNow + 100'000'000);
  EXPECT_TRUE(prompts.empty());

  ASSERT_TRUE(per_chat("s-1", true).ok());
  EXPECT_EQ(wait_of(s)->resume_at_ms, kNow + 900'000);
  ASSERT_TRUE(per_chat("s-1", false).ok());
  EXPECT_FALSE(wait_of(s)->resume_at_ms);

  auto r = per_chat("s-9", true);
  EXPECT_EQ(wire::into_rpc_error(r.error()).code, -32001);
  EXPECT_EQ(wire::into_rpc_error(r.error()).message, "unknown session s-9");
  hub(s, ev::TurnCompleted{"t", std::nullopt});
  r = per_chat("s-1", true);
  EXPECT_EQ(wire::into_rpc_error(r.error()).code, -32602);
  EXPECT_EQ(wire::into_rpc_error(r.error()).message, "session s-1 isn't waiting on a limit");
}

// Quick switches of one chat's wait, racing: the stored wait (what a restart reads) ends as the last one
// shown, never an earlier one.
TEST_F(LimitsTest, TheStoredWaitEndsAsTheLastOneAfterRacingSwitches) {
  auto s = load("s-1");
  hub(s, rate_limited(std::nullopt));
  for (int i = 0; i < 100; ++i) {
    run([this, e = engine]() -> rt::awaitable<void> {
      auto on = spawn(e->executor(), [e]() -> rt::awaitable<void> {
        auto op = e->limits().set_limit_continue("s-1", true);
        (void)co_await std::move(op);
      });
      auto off = spawn(e->executor(), [e]() -> rt::awaitable<void> {
        auto op = e->limits().set_limit_continue("s-1", false);
        (void)co_await std::move(op);
      });
      co_await on.join();
      co_await off.join();
    });
    ASSERT_EQ(stored_wait("s-1"), wait_of(s)) << "round " << i;
  }
}

TEST_F(LimitsTest, StartPrunesOldUsageOnceAndContinuesWaitsThatCameDueWhileDown) {
  auto s = load("s-1");
  core::db::UsageTotals sample;
  sample.tokens = 10;
  const auto old_ts = static_cast<std::int64_t>(kNow - limits::kRetentionMs - 1);
  ASSERT_TRUE(core::db::UsageStore(db).record_usage("s-1", "claude", "/p", std::nullopt, old_ts, sample).ok());
  sample.tokens = 20;
  ASSERT_TRUE(core::db::UsageStore(db)
                  .record_usage("s-1", "claude", "/p", std::nullopt, static_cast<std::int64_t>(kNow), sample)
                  .ok());
  hub(s, rate_limited(std::nullopt));  // due at kNow + 15 min
  now = kNow + 1'000'000;
  engine->limits().start(std::chrono::hours(1));
  for (int i = 0; i < 50 && prompt_count() == 0; ++i)
    run([]() -> rt::awaitable<void> { co_await rt::testing::settle(); });
  EXPECT_EQ(prompt_count(), 1u);
  auto left = core::db::UsageStore(db).usage_by_session();
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->at("s-1").tokens, 10u);  // only the recent increment stays
  EXPECT_EQ(rt::testing::LogCapture::get().count({"dropped usage samples past retention", "pruned=1"}), 1u);
}

TEST_F(LimitsTest, UsageReportsCarryTheChatsWholeSpend) {
  auto s = load("s-1");
  auto report = [](std::uint64_t total, std::optional<double> cost) {
    ev::UsageInfo u;
    u.total_tokens = total;
    u.input_tokens = total;
    u.cost_usd = cost;
    return ev::SessionUsage{u};
  };
  auto last_usage = [&] { return std::get<ev::SessionUsage>(logged(s).back().payload).usage; };
  hub(s, report(100, 1.0));
  EXPECT_EQ(last_usage().total_tokens, 100u);
  EXPECT_EQ(s->meta_copy().usage->total_tokens, 100u);
  // The harness restarted its counter: the chat's spend keeps growing.
  run(s->on_usage([](auto& usage, auto&) { usage.reset(); }));
  hub(s, report(30, 0.25));
  EXPECT_EQ(last_usage().total_tokens, 130u);
  EXPECT_EQ(last_usage().cost_usd, 1.25);
  // The same figures again: nothing recorded, still logged with the spend written in.
  hub(s, report(30, 0.25));
  EXPECT_EQ(logged(s).size(), 3u);
  EXPECT_EQ(last_usage().total_tokens, 130u);
  EXPECT_EQ(core::db::UsageStore(db).usage_by_session()->at("s-1").tokens, 130u);
  // Neither a total nor a cost: nothing to record; the report keeps the spend.
  ev::UsageInfo context_only;
  context_only.context_tokens = 5;
  hub(s, ev::SessionUsage{context_only});
  EXPECT_EQ(last_usage().total_tokens, 130u);
  EXPECT_EQ(last_usage().context_tokens, 5u);
  EXPECT_EQ(core::db::UsageStore(db).usage_by_session()->at("s-1").tokens, 130u);
}

}  // namespace
}  // namespace qz::engine::testing
