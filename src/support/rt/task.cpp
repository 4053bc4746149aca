#include "support/rt/task.hpp"

#include "support/log.hpp"

namespace qz::rt {

bool is_cancellation(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) { return false; }
}

std::string describe_failure(std::exception_ptr error) {
  if (!error) return {};
  if (is_cancellation(error)) return "task was cancelled";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) { return e.what(); } catch (...) {
    return "task failed with an exception of unknown type";
  }
}

namespace detail {

void log_task_failure(const std::string& failure) { log::error("qz::rt", "task failed", {log::kv("error", failure)}); }

void log_blocking_failure(std::string_view message, const std::string& failure) {
  log::error("qz::rt", message, {log::kv("error", failure)});
}

}  // namespace detail
}  // namespace qz::rt
