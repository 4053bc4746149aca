/*
 * Lets a test lay out a log folder by hand and compare what the log code reads back. The builders
 * stack: notice_line goes through notice and make_event to line_of, which yields one JSON text
 * ending in a newline. seqs_of and seq_range reduce a check of order and completeness to one
 * comparison of number lists. The fake clock lives in a single variable for the whole process, so
 * a value stored by one test stays until something stores another.
 */
#pragma once
// Shared helpers of the event-log tests: a temp folder, event builders, file helpers and a log capture.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_size_limit.hpp"
#include "common/log_capture.hpp"
#include "core/eventlog/log.hpp"
#include "support/log.hpp"

namespace qz::core::eventlog::testing {

namespace pe = qz::protocol::events;
namespace pi = qz::protocol::items;
namespace pa = qz::protocol::approvals;

// A text delta of item "i1".
inline pe::EventPayload delta(std::string text) { return pe::ItemDelta{"i1", pi::TextDelta{std::move(text)}}; }

// A monotonic clock the flusher tests move by hand.
inline std::atomic<std::int64_t> g_fake_ns{0};
inline std::chrono::steady_clock::time_point fake_now() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_fake_ns.load()));
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-eventlog-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and path_ is
    // taken only afterwards.
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // With the error_code overload a failed removal cannot throw out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An at_ms of 0 selects 1000 + seq, so notice(3) is stamped 1003.
inline Event make_event(std::uint64_t seq, pe::EventPayload payload, std::uint64_t at_ms = 0) {
  Event e;
  e.seq = seq;
  e.at_ms = at_ms ? at_ms : 1000 + seq;
  e.payload = std::move(payload);
  return e;
}
inline Event notice(std::uint64_t seq, std::string text = "n") {
  return make_event(seq, pe::Notice{"info", std::move(text)});
}
inline std::string line_of(const Event& e) { return e.to_json() + "\n"; }
inline std::string notice_line(std::uint64_t seq) { return line_of(notice(seq)); }

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::vector<std::uint64_t> seqs_of(const std::vector<Event>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}
// Both ends are included; seq_range(1, 0) is empty, which matches a log without events.
inline std::vector<std::uint64_t> seq_range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto s = from; s <= to; ++s) out.push_back(s);
  return out;
}

inline pa::ApprovalRequest approval(std::string id) {
  pa::ApprovalRequest r;
  r.id = std::move(id);
  r.session = "s";
  r.turn = "t1";
  r.subject = pa::QuestionSubject{"go?", {}};
  return r;
}

using qz::testing::FileSizeLimit;
using qz::testing::LogCapture;

}  // namespace qz::core::eventlog::testing
