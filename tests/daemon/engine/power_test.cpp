// Keep-awake: the hold by mode and running count, the release countdown, refusals and the release delay.

#include <cstdlib>

#include "daemon/engine/fake_machine.hpp"
#include "daemon/engine/fixture.hpp"

namespace qz::engine::testing {
namespace {

using namespace std::chrono_literals;
using power::Power;
using rt::testing::LogCapture;

// Tests drive Power by hand: each apply(count) is one pass, and time is moved by adding to
// machine.now instead of sleeping.
class PowerTest : public EngineTest {
 protected:
  // The environment belongs to the whole process, so the variable is cleared on both sides of a
  // test; a value of 0 left behind would remove the delay the next test counts on.
  PowerTest() { ::unsetenv("QZ_KEEP_AWAKE_RELEASE_SECS"); }
  ~PowerTest() override { ::unsetenv("QZ_KEEP_AWAKE_RELEASE_SECS"); }
  std::unique_ptr<Power> make(KeepAwakeMode mode) {
    return std::make_unique<Power>(std::make_shared<qz::core::db::SettingStore>(db), mode, machine.platform());
  }
  Machine machine;
};

TEST_F(PowerTest, WhileAgentsRunHoldsAndReleasesAfterTheDelay) {
  auto p = make(KeepAwakeMode::while_agents_run);
  p->apply(0);
  EXPECT_FALSE(p->status().holding);
  p->apply(1);
  EXPECT_TRUE(p->status().holding);
  EXPECT_EQ(LogCapture::get().count({"keeping the machine awake", "running=1"}), 1u);

  // The countdown starts at the first idle pass; work in between restarts it.
  p->apply(0);
  // With the default of 120 seconds, the idle pass after this minute starts a new count. 119
  // seconds later the hold stays, though 179 have passed since the first idle pass; one more
  // second reaches 120 and releases it.
  machine.now += 60s;
  p->apply(2);
  p->apply(0);
  machine.now += 119s;
  p->apply(0);
  EXPECT_TRUE(p->status().holding);
  machine.now += 1s;
  p->apply(0);
  EXPECT_FALSE(p->status().holding);
  EXPECT_EQ(LogCapture::get().count({"releasing the keep-awake hold", "mode=while_agents_run"}), 1u);
  // The interrupted countdown kept the same hold rather than taking a second one.
  EXPECT_EQ(machine.holds_taken, 1);

  ::setenv("QZ_KEEP_AWAKE_RELEASE_SECS", " 0 ", 1);
  // The delay is picked up after construction, with the spaces around the 0 ignored, so the first
  // idle pass releases without the clock moving.
  p->apply(1);
  p->apply(0);
  EXPECT_FALSE(p->status().holding);
}

TEST_F(PowerTest, AlwaysAndNeverIgnoreTheCount) {
  auto p = make(KeepAwakeMode::always);
  p->apply(0);
  EXPECT_TRUE(p->status().holding);
  machine.now += 1000s;
  p->apply(0);
  EXPECT_TRUE(p->status().holding);
  // A further pass while holding must not take another hold.
  EXPECT_EQ(machine.holds_taken, 1);

  auto n = make(KeepAwakeMode::never);
  n->apply(5);
  auto s = n->status();
  EXPECT_FALSE(s.holding);
  // The count is still reported in a mode that does not act on it.
  EXPECT_EQ(s.running, 5u);
}

TEST_F(PowerTest, ARefusedHoldIsRetriedAndReportedOncePerText) {
  auto p = make(KeepAwakeMode::while_agents_run);
  machine.refuse = "logind Inhibit failed (denied)";
  machine.on_battery = false;
  p->apply(1);
  // The same refusal text again adds no log line; only the changed text below brings the count to
  // 2.
  p->apply(1);
  auto s = p->status();
  EXPECT_FALSE(s.holding);
  EXPECT_EQ(s.reason, std::optional<std::string>("logind Inhibit failed (denied)"));
  EXPECT_EQ(s.on_battery, std::optional<bool>(false));
  EXPECT_EQ(LogCapture::get().count({"can't keep the machine awake", "denied"}), 1u);
  machine.refuse = "logind Inhibit failed (busy)";
  p->apply(1);
  EXPECT_EQ(LogCapture::get().count({"can't keep the machine awake"}), 2u);
  machine.refuse.reset();
  p->apply(1);
  s = p->status();
  EXPECT_TRUE(s.holding);
  EXPECT_EQ(s.reason, std::nullopt);
  // Idle with nothing held clears an old refusal too.
  auto q = make(KeepAwakeMode::while_agents_run);
  // The machine is shared with p, which already has its hold, so this refusal meets only q's
  // request.
  machine.refuse = "x";
  q->apply(1);
  q->apply(0);
  EXPECT_EQ(q->status().reason, std::nullopt);
}

// Blank, signed-negative, fractional or otherwise unreadable text falls back to 120. The largest
// 64-bit value is accepted as it is, and one more overflows and gives 120 instead of wrapping to
// 0.
TEST(ReleaseDelay, ReadsOnlyAWholeUnsignedNumber) {
  // clang-format off
  const std::pair<const char*, std::uint64_t> cases[] = {
      {nullptr, 120}, {"", 120},     {"  ", 120},   {"30", 30},        {" 30\n", 30},
      {"+7", 7},      {"-1", 120},   {"1.5", 120},  {"ten", 120},      {"0", 0},
      {"18446744073709551615", 18446744073709551615u}, {"18446744073709551616", 120}, {"+", 120},
      {"\xff", 120},
  };
  // clang-format on
  for (const auto& [text, want] : cases) EXPECT_EQ(power::release_delay_secs(text), want) << (text ? text : "(unset)");
}

}  // namespace
}  // namespace qz::engine::testing
