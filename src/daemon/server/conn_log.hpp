#pragma once
// The log target of client connections, and how their teardown reports a writer that did not end cleanly.

#include <cstdint>
#include <exception>
#include <string_view>

namespace qz::server {

inline constexpr std::string_view kServerLog = "qz::server";

// Joining the connection's writer task failed during `step`: a cancellation (the writer was stopped) is
// logged at debug, any other failure at warn. The text is the writer's own failure (its stream's error),
// never a line it carried.
void log_writer_end(std::uint64_t conn_id, std::string_view step, std::exception_ptr failure);

}  // namespace qz::server
