#include "daemon/server/frame_request.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "daemon/server/conn_log.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::server {

namespace {

rt::Semaphore& large_read_places() {
  static rt::Semaphore places(kLargeReads);
  return places;
}

std::atomic<std::size_t> large_reads_now{0};
std::atomic<std::size_t> large_reads_peak{0};

}  // namespace

FrameRequest read_frame_request(std::string_view line, std::uint64_t conn_id) {
  FrameRequest out;
  auto request = wire::read_request(line);
  if (request.ok()) {
    out.request.emplace(std::move(*request));
    return out;
  }
  auto parsed = json::parse(line);
  if (!parsed.ok()) {
    const std::string why = parsed.error().to_string();
    log::warn(kServerLog,
              fmt::format("conn {}: invalid JSON ({} bytes), replying parse error ({})", conn_id, line.size(), why));
    out.answer = wire::error_frame_line(std::nullopt, wire::kParseError, "parse error: " + why);
    return out;
  }
  const std::string why = request.error().to_string();
  log::warn(kServerLog, fmt::format("conn {}: invalid request shape ({} bytes), replying invalid-request error ({})",
                                    conn_id, line.size(), why));
  out.answer = wire::error_frame_line(wire::request_id_of(*parsed), wire::kInvalidRequest, "invalid request: " + why);
  return out;
}

rt::awaitable<FrameRequest> read_large_frame_request(std::string line, std::uint64_t conn_id) {
  auto wait = large_read_places().acquire();
  rt::SemaphorePermit place = co_await std::move(wait);
  const std::size_t now = large_reads_now.fetch_add(1) + 1;
  std::size_t most = large_reads_peak.load();
  while (now > most && !large_reads_peak.compare_exchange_weak(most, now)) {
  }
  struct Done {
    ~Done() { large_reads_now.fetch_sub(1); }
  } done;
  auto read = [line = std::move(line), conn_id] { return read_frame_request(line, conn_id); };
  auto op = rt::spawn_blocking(std::move(read));
  FrameRequest out = co_await std::move(op);
  co_return out;
}

std::size_t large_reads_running() { return large_reads_now.load(); }

std::size_t large_reads_most() { return large_reads_peak.load(); }

}  // namespace qz::server
