#include "daemon/rpc/collab/harness_report.hpp"

#include "daemon/harness_status/detection.hpp"

namespace qz::rpc::collab {

rt::awaitable<json::Value> harness_report(std::shared_ptr<engine::Engine>) {
  auto detecting = harness_status::detection().detect_with(false);
  co_return co_await std::move(detecting);
}

}  // namespace qz::rpc::collab
