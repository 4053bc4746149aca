#pragma once
// Parameter records of the usage, issue and file-system methods. Field order is the array form's order;
// every record refuses keys it does not have.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ids.hpp"
#include "protocol/params/one_text.hpp"
#include "support/json/codec.hpp"

namespace qz::protocol::params {

struct UsageSummaryParams {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;                     // exclusive
  std::vector<usage::UsageGroup> group_by;     // empty: one total row
  std::optional<std::int32_t> utc_offset_min;  // none: 0
};
QZ_JSON_RECORD(UsageSummaryParams, (from_ms, to_ms, group_by, utc_offset_min), .closed())

inline constexpr std::int32_t kMaxUtcOffsetMin = 840;

// The check after reading: the refusal, answered -32602 as it is (no "invalid params: " before it), or none.
std::optional<std::string_view> usage_request_refusal(const UsageSummaryParams& p);

struct UsageSetSettingsParams {
  bool continue_at_reset = false;
  std::optional<bool> switch_accounts_on_limit;  // none keeps the value in effect
};
QZ_JSON_RECORD(UsageSetSettingsParams, (continue_at_reset, switch_accounts_on_limit), .closed())

struct IssueStatusParams {
  std::optional<std::string> path;  // a folder on this machine
};
QZ_JSON_RECORD(IssueStatusParams, (path), .closed())

struct IssueGetParams {
  std::string path;
  std::uint64_t number = 0;
};
QZ_JSON_RECORD(IssueGetParams, (path, number), .closed())

inline constexpr std::uint32_t kIssueListDefaultLimit = 30;
inline constexpr std::uint32_t kIssueListMaxLimit = 100;

struct IssueListParams {
  std::string path;
  std::optional<std::string> query;    // none: ""
  std::optional<bool> mine;            // none: false
  std::optional<std::uint32_t> limit;  // none: 30; 0 counts as 1, above 100 as 100
  std::uint32_t rows() const;
};
QZ_JSON_RECORD(IssueListParams, (path, query, mine, limit), .closed())

struct FsListParams {
  std::optional<std::string> path;  // none, or blank: the home folder
};
QZ_JSON_RECORD(FsListParams, (path), .closed())

// Exactly one of `session_id` and `workspace_path` is to be given; the handler checks it.
struct FsSearchParams {
  std::optional<std::string> session_id;
  std::optional<std::string> workspace_path;  // "~" or a leading "~/" stands for the home folder
  std::string query;
};
QZ_JSON_RECORD(FsSearchParams, (session_id, workspace_path, query), .closed())

struct FsMkdirParams {
  std::string parent;
  std::string name;
};
QZ_JSON_RECORD(FsMkdirParams, (parent, name), .closed())

}  // namespace qz::protocol::params

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_READER(qz::protocol::params::UsageSummaryParams)
QZ_JSON_SHARED_READER(qz::protocol::params::UsageSetSettingsParams)
QZ_JSON_SHARED_READER(qz::protocol::params::IssueStatusParams)
QZ_JSON_SHARED_READER(qz::protocol::params::IssueGetParams)
QZ_JSON_SHARED_READER(qz::protocol::params::IssueListParams)
QZ_JSON_SHARED_READER(qz::protocol::params::FsListParams)
QZ_JSON_SHARED_READER(qz::protocol::params::FsSearchParams)
QZ_JSON_SHARED_READER(qz::protocol::params::FsMkdirParams)
