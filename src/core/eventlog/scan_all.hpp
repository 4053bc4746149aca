#pragma once
// The whole-log scan: every event of a log once, oldest first.

#include <functional>

#include "core/eventlog/log.hpp"

namespace qz::core::eventlog {

// Visits every event with a seq above 0, oldest first. When the in-memory tail reaches back to the first
// event, a copy of it is visited; otherwise the file is read up to the length it had when the scan began,
// taking the file's lock only to open and measure it, so appends go on meanwhile. A damaged last line ends
// the scan with a warning; a damaged earlier line fails it, after the visitor saw the events before that
// line. Blocks on file reads: run it on the blocking pool.
Result<void> scan_all(const EventLog& log, const std::function<void(const Event&)>& visit);

}  // namespace qz::core::eventlog
