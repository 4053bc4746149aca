#include "protocol/params/machine_tools.hpp"

#include <algorithm>

namespace qz::protocol::params {

std::optional<std::string_view> usage_request_refusal(const UsageSummaryParams& p) {
  if (p.to_ms <= p.from_ms) return "to_ms must be after from_ms";
  const std::int32_t offset = p.utc_offset_min.value_or(0);
  if (offset < -kMaxUtcOffsetMin || offset > kMaxUtcOffsetMin) return "utc_offset_min is out of range";
  return std::nullopt;
}

std::uint32_t IssueListParams::rows() const {
  return std::clamp<std::uint32_t>(limit.value_or(kIssueListDefaultLimit), 1, kIssueListMaxLimit);
}

}  // namespace qz::protocol::params
