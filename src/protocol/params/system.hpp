#pragma once
// Parameter records of the methods the router answers itself.

#include <string>

#include "protocol/approvals.hpp"
#include "protocol/gateway.hpp"
#include "support/json/codec.hpp"

namespace qz::protocol::params {

struct SystemSetTelemetryParams {
  bool crash_reports = false;
};
QZ_JSON_RECORD(SystemSetTelemetryParams, (crash_reports), .closed())

struct SystemSetKeepAwakeParams {
  gateway::KeepAwakeMode mode = gateway::KeepAwakeMode::while_agents_run;
};
QZ_JSON_RECORD(SystemSetKeepAwakeParams, (mode), .closed())

struct ApprovalRespondParams {
  std::string approval_id;
  approvals::ApprovalDecision decision;
};
QZ_JSON_RECORD(ApprovalRespondParams, (approval_id, decision), .closed())

}  // namespace qz::protocol::params

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_READER(qz::protocol::params::SystemSetTelemetryParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SystemSetKeepAwakeParams)
QZ_JSON_SHARED_READER(qz::protocol::params::ApprovalRespondParams)
