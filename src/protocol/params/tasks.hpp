#pragma once
// Parameter records of the `task.` methods; every record refuses keys it does not declare.

#include <optional>
#include <string>
#include <vector>

#include "protocol/params/one_text.hpp"
#include "support/json/json.hpp"

namespace qz::protocol::params {

QZ_ONE_TEXT_RECORD(TaskGetParams, task_id)
QZ_ONE_TEXT_RECORD(TaskStartParams, task_id)
QZ_ONE_TEXT_RECORD(TaskRetryParams, task_id)
QZ_ONE_TEXT_RECORD(TaskCancelParams, task_id)

struct TaskCreateParams {
  std::optional<std::string> agent_id;  // none: "codex"
  std::string workspace_path;
  std::string prompt;
  std::optional<std::string> branch;          // none: chosen when the task is prepared
  std::optional<std::string> base_ref;        // none: "HEAD"
  std::optional<json::Value> setup_commands;  // any JSON; see setup_command_list()

  // The text elements of an array `setup_commands`, in order; anything else gives none, without error.
  std::vector<std::string> setup_command_list() const;
};
QZ_JSON_RECORD(TaskCreateParams, (agent_id, workspace_path, prompt, branch, base_ref, setup_commands), .closed())

}  // namespace qz::protocol::params

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_READER(qz::protocol::params::TaskGetParams)
QZ_JSON_SHARED_READER(qz::protocol::params::TaskStartParams)
QZ_JSON_SHARED_READER(qz::protocol::params::TaskRetryParams)
QZ_JSON_SHARED_READER(qz::protocol::params::TaskCancelParams)
QZ_JSON_SHARED_READER(qz::protocol::params::TaskCreateParams)
