// Parameters of the terminal methods the connection serves itself. Their refusals name the records as the
// wire always has: OpenParams, AttachParams, EndParams.

#include <gtest/gtest.h>

#include "protocol/params/terminal.hpp"
#include "support/json/json.hpp"

namespace qz::protocol::params {
namespace {

TEST(TerminalParams, ReadByTheirRecordsUnderTheirWireNames) {
  auto open = json::from_tree<PtyOpenParams>(json::Value::parse(R"({"cols":80,"rows":24,"cwd":null})"));
  ASSERT_TRUE(open.ok());
  EXPECT_FALSE(open->cwd);
  auto missing = json::from_tree<PtyOpenParams>(json::Value::parse(R"({"cols":80})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "missing field `rows`");
  // 70000 is above 65535, the largest u16, so the read fails with the offending number instead of
  // wrapping it to 4464.
  auto big = json::from_tree<PtyOpenParams>(json::Value::parse(R"({"cols":70000,"rows":24})"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string(), "invalid value: integer `70000`, expected u16");
  // Three elements are enough although the refusal below speaks of 4: the last one may be left
  // out, and the null in third place is accepted. With two elements the third is absent, which is
  // refused.
  auto arr = json::from_tree<PtyAttachParams>(json::Value::parse(R"([80,24,null])"));
  ASSERT_TRUE(arr.ok()) << arr.error().to_string();
  auto short_arr = json::from_tree<PtyAttachParams>(json::Value::parse(R"([80,24])"));
  ASSERT_FALSE(short_arr.ok());
  EXPECT_EQ(short_arr.error().to_string(), "invalid length 2, expected struct AttachParams with 4 elements");
  // The array form has no such slack for this record: one element of two is refused by its length.
  auto end = json::from_tree<PtyEndParams>(json::Value::parse(R"(["p-1"])"));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().to_string(), "invalid length 1, expected struct EndParams with 2 elements");
}

}  // namespace
}  // namespace qz::protocol::params
