/*
 * Does the work behind a worktree's setup and teardown. In run_setup the port, copy and clone
 * results are gathered first, the setup command runs under sh only if none of them failed, and a
 * single exit code then decides between done and failed. Each line passes through one closure that
 * feeds both the bounded log and the sink, so the live output and the finished item agree until
 * the log is cut. In teardown the setup is loaded again from the repository, the command runs
 * while the port block is still held, and the block is released last.
 */
#include "core/worktree/runner.hpp"

#include "support/text.hpp"
#include "sys/command.hpp"

namespace qz::core::worktree_setup {

namespace fs = std::filesystem;

// For 5000 bytes the cut starts at 1000. If the bytes at 1000 and 1001 are UTF-8 continuation
// bytes, it moves on to 1002, so a split character is dropped whole.
std::string tail(std::string_view t) {
  if (t.size() <= 4000) return std::string(text::trim(t));
  std::size_t from = t.size() - 4000;
  while (from < t.size() && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80) ++from;
  return "\xE2\x80\xA6" + std::string(text::trim(t.substr(from)));
}

// Cutting to half the limit means the front is erased about once per 64 KiB of new output, not on
// each line. A log of 131073 bytes loses its first 65537.
void push_log(std::string& log, std::string_view line) {
  log += line;
  if (log.size() <= 131072) return;
  std::size_t from = log.size() - 65536;
  while (from < log.size() && (static_cast<unsigned char>(log[from]) & 0xC0) == 0x80) ++from;
  log.erase(0, from);
}

namespace {

// Splits each stream into lines as they arrive; a last line without a line feed gets one.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string)> emit) : emit_(std::move(emit)) {}
  // Stream 1 has its own buffer and any other number uses the second, so half lines of the two
  // never mix. "ab\ncd" followed by "e\n" emits "ab\n" and "cde\n". An empty chunk marks the end
  // of its stream.
  void feed(int stream, std::string_view bytes) {
    std::string& buf = stream == 1 ? out_ : err_;
    if (bytes.empty()) {
      if (!buf.empty()) emit_(text::lossy_utf8(std::exchange(buf, {})) + "\n");
      return;
    }
    buf += bytes;
    std::size_t start = 0, nl;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Child output is not trusted to be UTF-8: one bad byte must not stop the stream.
      emit_(text::lossy_utf8(line) + "\n");
      start = nl + 1;
    }
    // Erased only after the loop, because the line views and start both refer to the buffer as it
    // was. What stays is the unfinished line.
    buf.erase(0, start);
  }

 private:
  std::function<void(std::string)> emit_;
  std::string out_, err_;
};

// A setup with only a teardown command counts as nothing to do, so run_setup reports it as
// skipped.
bool nothing_to_do(const WorktreeSetup& s) { return s.copy.empty() && s.clone.empty() && !s.setup && s.ports == 0; }

}  // namespace

void run_setup(SetupSink& sink, const fs::path& main, const fs::path& wt, const Prepared& prepared,
               SetupTiming timing) {
  if (!sink.chat_exists()) return;
  if (!prepared.setup || !prepared.created || nothing_to_do(*prepared.setup)) {
    sink.status({SetupStatus::Kind::skipped, {}});
    return;
  }
  const WorktreeSetup& setup = *prepared.setup;
  sink.status({SetupStatus::Kind::running, {}});
  const std::string id = "i-" + text::uuid_v4();
  const std::string command = setup.setup ? *setup.setup : "worktree setup";
  const std::string cwd = text::lossy_utf8(wt.native());
  sink.item_started(id, command, cwd);
  std::string log;
  auto report = [&](const std::string& line) {
    push_log(log, line);
    sink.output(id, line);
  };

  std::vector<std::string> lines;
  bool ok = true;
  if (prepared.port_base) {
    unsigned b = *prepared.port_base, n = setup.ports;
    // Base 4000 with 10 ports reads "ports 4000-4009 (PORT=4000)".
    lines.push_back("ports " + std::to_string(b) + "-" + std::to_string(b + n - 1) + " (PORT=" + std::to_string(b) +
                    ")\n");
  }
  if (!setup.copy.empty()) {
    auto copied = copy_ignored(main, wt, setup.copy);
    if (!copied.ok()) {
      lines.push_back("copy failed: " + copied.error().to_string() + "\n");
      ok = false;
    } else if (copied->empty()) {
      lines.push_back("copy: no gitignored file matched\n");
    } else {
      std::string joined;
      for (const auto& c : *copied) joined += (joined.empty() ? "" : ", ") + c;
      lines.push_back("copy: " + joined + "\n");
    }
  }
  // The clones are tried even after a failed copy, so the log shows each problem at once; ok only
  // holds back the command.
  for (const auto& entry : setup.clone) {
    auto cloned = clone_dir(main, wt, entry);
    if (!cloned.ok()) {
      lines.push_back("clone failed: " + cloned.error().to_string() + "\n");
      ok = false;
    } else if (cloned->has_value()) {
      // A skipped clone leaves ok true, so the setup command still runs.
      lines.push_back("clone skipped: " + **cloned + "\n");
    } else {
      lines.push_back("clone: " + entry + "\n");
    }
  }
  for (const auto& l : lines) report(l);

  int exit = 0;
  if (!ok) {
    exit = 1;
  } else if (setup.setup) {
    LineSplitter split(report);
    sys::RunLimits limits;
    limits.deadline = timing.limit;
    limits.deadline_only_while_output_open = true;
    limits.on_output = [&](int stream, std::string_view bytes) { split.feed(stream, bytes); };
    auto done =
        sys::run_command(sys::Command{"sh", {"-c", *setup.setup}, wt, prepared.env, false}, std::nullopt, limits);
    // An error without added context means sh did not start; one with context came later and ends
    // as a plain 1.
    if (!done.ok() && done.error().contexts().empty()) {
      report("sh: " + done.error().message() + "\n");
      exit = 127;
    } else if (!done.ok()) {
      exit = 1;
    } else if (done->timed_out) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(timing.limit).count();
      report("timed out after " + std::to_string(secs) + "s\n");
      exit = 124;
    } else {
      exit = done->signal != 0 ? 1 : done->exit_code;
    }
  }
  sink.item_completed(id, command, cwd, log, exit);
  if (exit == 0) sink.status({SetupStatus::Kind::done, {}});
  else sink.status({SetupStatus::Kind::failed, tail(log)});
}

std::optional<std::string> teardown(const fs::path& repo, const fs::path& wt, bool allow_shell, PortBlocks& ports,
                                    TeardownTiming timing) {
  std::optional<std::string> note;
  auto loaded = load(repo);
  std::error_code ec;
  // A setup file that does not parse is handled like a missing one here: no command and no note,
  // but the ports are still released.
  if (loaded.ok() && loaded->has_value() && (*loaded)->teardown) {
    if (!allow_shell) {
      note = "teardown command skipped: --no-terminal";
    } else if (fs::is_directory(wt, ec)) {
      // The port base has to be read before the release at the end gives the block back.
      auto env = env_for(wt, ports.base_for(wt));
      sys::RunLimits limits;
      limits.deadline = timing.limit;
      limits.drain_after_exit = timing.drain;
      // Its own group, so a timeout also stops what the command started in the background.
      auto done =
          sys::run_command(sys::Command{"sh", {"-c", *(*loaded)->teardown}, wt, env, true}, std::nullopt, limits);
      if (!done.ok()) {
        note = std::string("teardown failed: ") + (done.error().contexts().empty() ? "spawning sh" : "waiting for sh");
      } else if (!done->success()) {
        // A stream that is not valid UTF-8 is left out whole, not repaired.
        std::string out = text::is_valid_utf8(done->out) ? done->out : "";
        if (text::is_valid_utf8(done->err)) out += done->err;
        if (done->timed_out) {
          auto secs = std::chrono::duration_cast<std::chrono::seconds>(timing.limit).count();
          out += "\ntimed out after " + std::to_string(secs) + "s";
        }
        note = "teardown failed: " + tail(out);
      }
    }
  }
  ports.release(wt);
  return note;
}

}  // namespace qz::core::worktree_setup
