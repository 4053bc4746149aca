// Parameters of the gateway's own methods and of the approval answers.

#include "params_table.hpp"
#include "protocol/params/system.hpp"

namespace qz::protocol::params {
namespace {

using testing::read_as;

// Objects and arrays both fill a record, arrays by position: `[false]` supplies `crash_reports`
// without naming it. A field left out and a field given as null are refused differently, the first
// as missing and the second as a null where a boolean is expected, so null never counts as absence
// here.
TEST(SystemParams, ReaderOutcomes) {
  // A variant without data may be written as a bare string or as a map from its name to null, so
  // `{"always":null}` passes just as `"while_agents_run"` does. A surplus array element is refused
  // like an unknown key: three elements for ApprovalRespondParams fail on the length.
  testing::run_params_cases({
      {read_as<SystemSetTelemetryParams>, "[false]", ""},
      {read_as<SystemSetTelemetryParams>, "{}", "invalid params: missing field `crash_reports`"},
      {read_as<SystemSetTelemetryParams>, R"({"crash_reports":null})",
       "invalid params: invalid type: null, expected a boolean"},
      {read_as<SystemSetTelemetryParams>, R"({"crash_reports":1})",
       "invalid params: invalid type: integer `1`, expected a boolean"},
      {read_as<SystemSetKeepAwakeParams>, R"({"mode":"while_agents_run"})", ""},
      {read_as<SystemSetKeepAwakeParams>, R"({"mode":{"always":null}})", ""},
      {read_as<SystemSetKeepAwakeParams>, R"({"mode":"sometimes"})",
       "invalid params: unknown variant `sometimes`, expected one of `while_agents_run`, `always`, `never`"},
      {read_as<SystemSetKeepAwakeParams>, R"({"mode":3})",
       "invalid params: invalid type: integer `3`, expected string or map"},
      {read_as<SystemSetKeepAwakeParams>, R"({"mode":"never","why":1})",
       "invalid params: unknown field `why`, expected `mode`"},
      {read_as<ApprovalRespondParams>, R"({"approval_id":"a","decision":{"type":"allow","scope":{"type":"session"}}})",
       ""},
      {read_as<ApprovalRespondParams>, R"({"decision":{"type":"deny"}})",
       "invalid params: missing field `approval_id`"},
      {read_as<ApprovalRespondParams>, R"(["a",{"type":"deny"},1])",
       "invalid params: invalid length 3, expected fewer elements in array"},
      {read_as<ApprovalRespondParams>, "5",
       "invalid params: invalid type: integer `5`, expected struct ApprovalRespondParams"},
  });
}

}  // namespace
}  // namespace qz::protocol::params
