/*
 * Describes the exception that ended a connection's writer in one log line.
 */
#include "daemon/server/conn_log.hpp"

#include <string>

#include "support/log.hpp"
#include "support/rt/task.hpp"

namespace qz::server {

void log_writer_end(std::uint64_t conn_id, std::string_view step, std::exception_ptr failure) {
  const std::string why = rt::describe_failure(failure);
  // An abort, such as close_refused makes once its grace runs out, ends here and so raises no
  // warning.
  if (rt::is_cancellation(failure)) {
    log::debug(kServerLog, "connection writer stopped",
               {log::kv("conn_id", conn_id), log::kv("step", step), log::kv("error", why)});
    return;
  }
  log::warn(kServerLog, "connection writer failed",
            {log::kv("conn_id", conn_id), log::kv("step", step), log::kv("error", why)});
}

}  // namespace qz::server
