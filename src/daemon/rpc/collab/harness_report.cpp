#include "daemon/rpc/collab/harness_report.hpp"

namespace qz::rpc::collab {

rt::awaitable<json::Value> harness_report(std::shared_ptr<engine::Engine>) { co_return json::Value::object(); }

}  // namespace qz::rpc::collab
