#pragma once
// The blocking work behind the git methods: where a checkout's work would go (its base, remote and
// branch), what a pull request would carry, and commit and push. Each call blocks while git runs; the
// awaitable forms move it to the blocking pool, one per request.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/git/commit.hpp"
#include "core/git/remote.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "support/rt/types.hpp"

namespace qz::rpc::git {

struct Target {
  std::string base;  // a local branch, or one that begins with "origin/"
  core::git::Remote remote;
  std::optional<std::string> branch;  // none on a detached HEAD
};

struct Forge {
  Target target;
  std::optional<std::string> upstream;
  std::optional<std::uint32_t> ahead;  // commits the upstream lacks; none without an upstream
  std::vector<std::string> subjects;   // commits the base lacks, oldest first
};

template <class T>
using RpcOutcome = std::variant<T, wire::RpcError>;

// Only a base that cannot be found fails (-32000); a missing remote is the empty remote.
RpcOutcome<Target> target(const std::filesystem::path& dir);
RpcOutcome<Forge> forge(const std::filesystem::path& dir);

// -32000 with the message, and git's text on a line of its own when there is any.
wire::RpcError rpc_error(const core::git::GitFailure& failure);

rt::awaitable<RpcOutcome<Forge>> forge_unit(std::filesystem::path dir);
rt::awaitable<RpcOutcome<Target>> pr_create_unit(std::filesystem::path dir);
rt::awaitable<core::git::GitOutcome<core::git::Committed>> commit_unit(
    std::filesystem::path dir, std::string message, std::optional<std::vector<std::string>> files);
rt::awaitable<core::git::GitOutcome<core::git::Pushed>> push_unit(std::filesystem::path dir);

}  // namespace qz::rpc::git
