#pragma once
// Parameter records of the `workspace.` methods. Field order is the array form's order; every record
// refuses keys it does not have. `host_id` is accepted and not used: workspaces added from a client are
// always this machine's.

#include <cstdint>
#include <optional>
#include <string>

#include "support/json/codec.hpp"

namespace qz::protocol::params {

struct WorkspaceAddParams {
  std::string path;
  std::optional<std::string> host_id;
  std::optional<std::string> label;
};
QZ_JSON_RECORD(WorkspaceAddParams, (path, host_id, label), .closed())

struct WorkspaceSetLabelParams {
  std::optional<std::string> host_id;
  std::string path;
  std::optional<std::string> label;
};
QZ_JSON_RECORD(WorkspaceSetLabelParams, (host_id, path, label), .closed())

struct WorkspaceSetHiddenParams {
  std::optional<std::string> host_id;
  std::string path;
  bool hidden = false;
  std::optional<std::uint64_t> hidden_at;
};
QZ_JSON_RECORD(WorkspaceSetHiddenParams, (host_id, path, hidden, hidden_at), .closed())

}  // namespace qz::protocol::params

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_READER(qz::protocol::params::WorkspaceAddParams)
QZ_JSON_SHARED_READER(qz::protocol::params::WorkspaceSetLabelParams)
QZ_JSON_SHARED_READER(qz::protocol::params::WorkspaceSetHiddenParams)
