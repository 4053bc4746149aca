#pragma once
// Parameter records of the harness-management and skills methods. The readers check shapes only: whether
// a harness or sign-in method exists is the handlers' business. A refusal never repeats a string value, so a
// `secret` never appears in one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/skills.hpp"
#include "protocol/params/one_text.hpp"
#include "support/json/codec.hpp"

namespace qz::protocol::params {

QZ_ONE_TEXT_RECORD(HarnessAccountsListParams, harness)
QZ_ONE_TEXT_RECORD(HarnessInstallParams, harness)
QZ_ONE_TEXT_RECORD(HarnessAuthLoginParams, harness)
QZ_ONE_TEXT_RECORD(HarnessAuthClearParams, harness)
QZ_ONE_TEXT_RECORD(SkillsExportParams, name)
QZ_ONE_TEXT_RECORD(SkillsFetchParams, source)
QZ_ONE_TEXT_RECORD(CapabilitiesGetParams, session_id)
QZ_ONE_TEXT_RECORD(HarnessAuthLogoutParams, harness)

struct HarnessAccountParams {
  std::string harness;
  std::string account;
};
QZ_JSON_RECORD(HarnessAccountParams, (harness, account), .closed())

struct HarnessUsageParams {
  std::string harness;
  std::optional<std::string> account;
};
QZ_JSON_RECORD(HarnessUsageParams, (harness, account), .closed())

struct HarnessModelsParams {
  std::string harness;  // an agent id
  std::optional<std::string> workspace_path;
  bool fresh = false;
};
QZ_JSON_RECORD(HarnessModelsParams, (harness, workspace_path, fresh), .closed().defaulted("fresh"))

struct HarnessAuthSetParams {
  std::string harness;
  std::string method;
  std::string secret;
};
QZ_JSON_RECORD(HarnessAuthSetParams, (harness, method, secret), .closed())

struct HarnessAccountsAddParams {
  std::string harness;
  std::string name;
  std::string method;
  std::string secret;
};
QZ_JSON_RECORD(HarnessAccountsAddParams, (harness, name, method, secret), .closed())

#define QZ_REMOVAL_RECORD(Name)              \
  struct Name {                              \
    std::string name;                        \
    std::optional<std::uint64_t> deleted_at; \
  };                                         \
  QZ_JSON_RECORD(Name, (name, deleted_at), .closed())
QZ_REMOVAL_RECORD(SkillsRemoveParams)
QZ_REMOVAL_RECORD(SkillsMcpRemoveParams)
#undef QZ_REMOVAL_RECORD

struct SkillsStageParams {
  std::string name;
  std::string hash;
  std::vector<skills::SkillFile> files;
};
QZ_JSON_RECORD(SkillsStageParams, (name, hash, files), .closed())

struct SkillsMcpLinkParams {
  std::string name;
  std::string agent;
  bool on = false;
};
QZ_JSON_RECORD(SkillsMcpLinkParams, (name, agent, on), .closed())

struct SkillsMcpAddParams {
  std::string name;
  skills::McpServer server;
  std::optional<std::vector<std::string>> agents;
  std::optional<std::uint64_t> updated_at;
};
QZ_JSON_RECORD(SkillsMcpAddParams, (name, server, agents, updated_at), .closed())

struct SkillsInstallParams {
  std::string job_id;
  std::vector<std::string> paths;
};
QZ_JSON_RECORD(SkillsInstallParams, (job_id, paths), .closed())

struct SkillsAdoptParams {
  std::string name;
  std::string dir;
};
QZ_JSON_RECORD(SkillsAdoptParams, (name, dir), .closed())

struct SkillsCommitParams {
  std::string name;
  std::string hash;
  std::uint64_t updated_at = 0;
  std::optional<std::string> source;
};
QZ_JSON_RECORD(SkillsCommitParams, (name, hash, updated_at, source), .closed())

}  // namespace qz::protocol::params

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_READER(qz::protocol::params::HarnessAccountsListParams)
QZ_JSON_SHARED_READER(qz::protocol::params::HarnessInstallParams)
QZ_JSON_SHARED_READER(qz::protocol::params::HarnessAuthLoginParams)
QZ_JSON_SHARED_READER(qz::protocol::params::HarnessAuthClearParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SkillsExportParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SkillsFetchParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CapabilitiesGetParams)
QZ_JSON_SHARED_READER(qz::protocol::params::HarnessAuthLogoutParams)
QZ_JSON_SHARED_READER(qz::protocol::params::HarnessAccountParams)
QZ_JSON_SHARED_READER(qz::protocol::params::HarnessUsageParams)
QZ_JSON_SHARED_READER(qz::protocol::params::HarnessModelsParams)
QZ_JSON_SHARED_READER(qz::protocol::params::HarnessAuthSetParams)
QZ_JSON_SHARED_READER(qz::protocol::params::HarnessAccountsAddParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SkillsRemoveParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SkillsMcpRemoveParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SkillsStageParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SkillsMcpLinkParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SkillsMcpAddParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SkillsInstallParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SkillsAdoptParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SkillsCommitParams)
