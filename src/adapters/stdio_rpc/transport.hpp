#pragma once
// The three standard streams of a harness child, each served by one task of the child's owner (`tasks`):
//
//   auto [lines, writer] = spawn_writer(tasks, ex, stdin_fd);   // lines.send(text): text plus one line feed
//   lines.send(OutLine{text, std::move(written)});             // and a report once the child's pipe has it
//   auto drain = drain_stderr(tasks, ex, stderr_fd, [](Result<std::string> line) { ... });
//   auto reader = spawn_reader(tasks, ex, stdout_fd, codec::classify, [](ReaderEvent<codec::Frame> ev) {...});
//
// Each function takes over the descriptor and closes it when its task ends; a stopped group starts no task,
// closes the descriptor at once and gives an empty handle. Handlers are called from their task only, one call
// at a time and in stream order; they must not block (the task reads nothing more until the handler returns).
// Standard output lines have no length limit; standard error lines are cut at kStderrLineLimit bytes so a
// child can never make the drain hold more than a bounded amount.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/error.hpp"
#include "support/rt/mpsc.hpp"
#include "support/rt/oneshot.hpp"
#include "support/rt/task.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters::stdio_rpc {

inline constexpr std::size_t kReaderBuffer = 65536;
inline constexpr std::size_t kStderrChunk = 8192;
inline constexpr std::size_t kStderrLineLimit = 16384;
inline constexpr std::string_view kTruncationMarker = " ...[stderr line truncated]";

// What the reader hands its handler: one event per non-blank line, and `Closed` once, last.
template <class F>
struct ReaderEvent {
  struct Frame {
    std::string line;  // as read, without its line end
    F frame;
  };
  struct Malformed {
    std::string line;
    Error error;  // the decoder's
  };
  struct Closed {
    std::optional<Error> error;  // none: end of output
  };
  std::variant<Frame, Malformed, Closed> kind;
};

// One line for the child. `written`, when given, is answered once the whole line is in the child's input;
// a line that never gets there (a failed write, the writer gone first) drops it unanswered.
struct OutLine {
  // clang-format off
  template <class S>
    requires std::is_constructible_v<std::string, S&&>
  OutLine(S&& s) : text(std::forward<S>(s)) {}  // NOLINT: a text is a line without a report
  // clang-format on
  OutLine(std::string s, std::optional<rt::OneshotSender<bool>> w) : text(std::move(s)), written(std::move(w)) {}

  std::string text;
  std::optional<rt::OneshotSender<bool>> written;
};

using LineSender = rt::UnboundedSender<OutLine>;

// Writes each queued text and one line feed to `fd`, in queue order, each line whole before the next. Ends
// (closing the child's input) when every sender is gone and the queue is drained, or at the first failed
// write; sends fail from then on, and the lines still queued are dropped. Texts must not contain a line feed.
std::pair<LineSender, rt::JoinHandle<void>> spawn_writer(rt::TaskGroup& tasks, const rt::Executor& ex, int fd);

// The cut form of a stderr line longer than kStderrLineLimit bytes: its first kStderrLineLimit bytes decoded
// lossily (a character split by the cut is dropped, not replaced), kept within the limit, plus the marker.
std::string truncated_head(std::string_view bytes);

// Splits standard error into lines as the drain passes them on; holds at most kStderrLineLimit + 1 bytes
// between chunks, plus one chunk while it is being walked.
class StderrLines {
 public:
  template <class Out>
  void feed(std::string_view chunk, Out&& out) {
    std::size_t i = 0;
    while (i < chunk.size()) {
      auto nl = chunk.find('\n', i);
      if (skip_) {
        if (nl == std::string_view::npos) return;
        skip_ = false;
        i = nl + 1;
        continue;
      }
      if (nl != std::string_view::npos) {
        acc_.append(chunk.substr(i, nl - i));
        if (!acc_.empty() && acc_.back() == '\r') acc_.pop_back();
        out(take_line());
        i = nl + 1;
        continue;
      }
      acc_.append(chunk.substr(i));
      i = chunk.size();
      // One byte over the limit may still be the carriage return of a line that is exactly at the limit.
      if (acc_.size() <= kStderrLineLimit) break;
      if (acc_.size() == kStderrLineLimit + 1 && acc_.back() == '\r') break;
      out(truncated_head(acc_));
      acc_.clear();
      skip_ = true;
    }
  }

  // At the end of output: the last piece without a line feed, if any (its carriage return is kept).
  std::optional<std::string> finish();

 private:
  std::string take_line();
  std::string acc_;
  bool skip_ = false;
};

// Passes each line of standard error (lossily decoded, cut as StderrLines does) to `on_line`; a read error
// is passed once and ends the drain.
rt::JoinHandle<void> drain_stderr(rt::TaskGroup& tasks, const rt::Executor& ex, int fd,
                                  std::function<void(Result<std::string>)> on_line);

namespace detail {

// A non-blank stdout line, or the end of output (with the read failure, if any) when `line` is none.
struct StdoutLine {
  std::optional<std::string> line;
  std::optional<Error> error;
};

// `after_read`, when given, is called once the lines of one read were all handed over (also when it had
// none), before the next read.
rt::JoinHandle<void> spawn_line_reader(rt::TaskGroup& tasks, const rt::Executor& ex, int fd,
                                       std::function<void(StdoutLine)> on_line, std::function<void()> after_read = {});

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};

}  // namespace detail

// Takes no line: every line is decoded.
struct NoClaim {
  bool operator()(std::string&) const { return false; }
};

// Reads standard output line by line (any length; line feed and one carriage return before it removed),
// skips blank lines, decodes each other line once with `decode` (string_view -> Result<F>) and hands the
// outcome to `handler` (ReaderEvent<F> -> void). Ends after the Closed event: at the end of output, or at a
// read failure, which includes a line that is not valid UTF-8. `after_read` (void()), when given, is called
// after the events of each read of the pipe, so a handler can pass on what one read produced at once.
// `claim` (bool(std::string& line)) is offered each line first: a line it handles itself (true) is neither
// decoded nor handed to `handler`, which lets the commonest lines skip the general decoding.
template <class Decode, class Handler, class Claim = NoClaim>
rt::JoinHandle<void> spawn_reader(rt::TaskGroup& tasks, const rt::Executor& ex, int fd, Decode decode, Handler handler,
                                  std::function<void()> after_read = {}, Claim claim = {}) {
  using F = typename detail::ResultValue<std::decay_t<std::invoke_result_t<Decode&, std::string_view>>>::type;
  using Event = ReaderEvent<F>;
  return detail::spawn_line_reader(
      tasks, ex, fd,
      [decode = std::move(decode), handler = std::move(handler),
       claim = std::move(claim)](detail::StdoutLine&& l) mutable {
        using Kind = decltype(Event::kind);
        if (!l.line) {
          handler(Event{Kind(std::in_place_index<2>, std::move(l.error))});
          return;
        }
        if (claim(*l.line)) return;
        auto decoded = decode(std::string_view(*l.line));
        if (decoded.ok()) handler(Event{Kind(std::in_place_index<0>, std::move(*l.line), std::move(decoded).value())});
        else handler(Event{Kind(std::in_place_index<1>, std::move(*l.line), std::move(decoded).error())});
      },
      std::move(after_read));
}

}  // namespace qz::adapters::stdio_rpc
