// Git, push and update method parameters.

#include "params_table.hpp"
#include "protocol/params/git_push_update.hpp"

namespace qz::protocol::params {
namespace {

using testing::read_as;

// Feeds JSON texts to the git, push and gateway parameter records and compares each outcome with
// an expected string, then reads two minimal inputs to check what omitted fields hold. In the
// table, `read_as` turns a parse into one string, empty when accepted and otherwise the complete
// error message, so a change of wording fails a row. The rows are independent, and a failed one
// does not stop those after it.
TEST(GitPushUpdateParams, ReaderOutcomes) {
  // Omitting a field and passing null are separate cases: `base` takes null, while `draft` and
  // `body` may be left out but refuse null. An array fills fields by position, so `["p","t"]`
  // passes and `["p"]` stops at length 1 for want of `title`. Unknown keys are reported ahead of
  // missing ones: `Muted` is named although `muted` is absent too. The largest offset accepted is
  // 18446744073709551615, which is 2^64 - 1.
  testing::run_params_cases({
      {read_as<GitPathParams>, R"({"path":"/p","session_id":null})", ""},
      {read_as<GitPathParams>, R"(["/p"])", ""},
      {read_as<GitPathParams>, "[]", "invalid params: invalid length 0, expected struct GitPathParams with 2 elements"},
      {read_as<GitPathParams>, "", "invalid params: missing field `path`"},
      {read_as<GitPathParams>, "1", "invalid params: invalid type: integer `1`, expected struct GitPathParams"},
      {read_as<GitPrCreateParams>, "{}", "invalid params: missing field `path`"},
      {read_as<GitPrCreateParams>, R"({"path":"p","title":"t","base":null})", ""},
      {read_as<GitPrCreateParams>, R"({"path":"p","title":"t","draft":null})",
       "invalid params: invalid type: null, expected a boolean"},
      {read_as<GitPrCreateParams>, R"({"path":"p","title":"t","body":null})",
       "invalid params: invalid type: null, expected a string"},
      {read_as<GitPrCreateParams>, R"({"path":"p","title":"t","labels":[]})",
       "invalid params: unknown field `labels`, expected one of `path`, `title`, `body`, `base`, `draft`, "
       "`session_id`"},
      {read_as<GitPrCreateParams>, R"(["p"])",
       "invalid params: invalid length 1, expected struct GitPrCreateParams with 6 elements"},
      {read_as<GitPrCreateParams>, R"(["p","t"])", ""},
      {read_as<PushPresenceParams>, R"({"session_id":"s"})", "invalid params: missing field `foreground`"},
      {read_as<PushMuteParams>, R"({"session_id":"s","muted":1})",
       "invalid params: invalid type: integer `1`, expected a boolean"},
      {read_as<PushMuteParams>, R"({"session_id":"s","Muted":true})",
       "invalid params: unknown field `Muted`, expected `session_id` or `muted`"},
      {read_as<PushSetDeviceMutedParams>, R"(["d",true,0])",
       "invalid params: invalid length 3, expected fewer elements in array"},
      {read_as<PushSetDeviceMutedParams>, R"(["d",true])", ""},
      {read_as<GatewayUploadChunkParams>, R"({"upload_id":"u","offset":-1,"data":""})",
       "invalid params: invalid value: integer `-1`, expected u64"},
      {read_as<GatewayUploadChunkParams>, R"({"upload_id":"u","offset":1.5,"data":""})",
       "invalid params: invalid type: floating point `1.5`, expected u64"},
      {read_as<GatewayUploadChunkParams>, R"({"upload_id":"u","offset":18446744073709551615,"data":""})", ""},
      {read_as<GatewayUploadChunkParams>, R"({"upload_id":"u","offset":0})", "invalid params: missing field `data`"},
      {read_as<GatewayInstallUploadParams>, R"({"upload_id":"u"})", ""},
      {read_as<GatewayInstallUploadParams>, R"({"upload_id":"u","when_idle":null})",
       "invalid params: invalid type: null, expected a boolean"},
      {read_as<GatewayInstallUploadParams>, "true",
       "invalid params: invalid type: boolean `true`, expected struct GatewayInstallUploadParams"},
  });
}

TEST(GitPushUpdateParams, Defaults) {
  // Two elements fill `path` and `title` by position; the other four of the six fields are left to
  // their defaults.
  auto pr = qz::params::parse<GitPrCreateParams>(json::Value::parse(R"(["p","t"])"));
  ASSERT_TRUE(pr.ok());
  EXPECT_EQ(pr->body, "");
  // An omitted `base` has no value at all, whereas an omitted `body` is an empty string.
  EXPECT_FALSE(pr->base);
  EXPECT_FALSE(pr->draft);
  EXPECT_FALSE(pr->session_id);
  auto install = qz::params::parse<GatewayInstallUploadParams>(json::Value::parse(R"({"upload_id":"u"})"));
  ASSERT_TRUE(install.ok());
  EXPECT_FALSE(install->when_idle);
  EXPECT_FALSE(install->allow_downgrade);
}

}  // namespace
}  // namespace qz::protocol::params
