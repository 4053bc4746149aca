/*
 * Answers whether the installed git is recent enough, by running `git --version` and parsing its
 * output. Checkpoints::available keeps the first answer for the life of the process; the probe
 * behind it runs the program and hands the text to git_version_supported. Failure to run the
 * program and text that can't be parsed both end in false.
 */
#include <charconv>
#include <limits>

#include "adapters/checkpoint/checkpoints.hpp"
#include "adapters/checkpoint/git.hpp"
#include "adapters/checkpoint/log_target.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/clone.hpp"

namespace qz::adapters::checkpoint {

namespace {

// The whole piece must be digits that fit 32 bits: an overflow shows in `ec`, and leftover
// characters show in `end`.
std::optional<std::uint32_t> version_number(std::string_view digits) {
  std::uint32_t n = 0;
  if (digits.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<bool> git_version_supported(std::string_view version_output) {
  const std::string decoded = text::lossy_utf8(version_output);
  std::string_view rest = text::trim(decoded);
  constexpr std::string_view kPrefix = "git version ";
  if (!rest.starts_with(kPrefix)) return std::nullopt;
  rest.remove_prefix(kPrefix.size());
  // Pieces between the characters that are not ASCII digits: major first, minor second.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Going up to rest.size() itself closes a piece that ends with the text. "2.39.5" gives "2" and
  // "39" and stops there; "2.x" gives "2" and an empty piece, which version_number refuses; "2"
  // gives one piece only.
  for (std::size_t i = 0; i <= rest.size() && pieces.size() < 2; ++i) {
    if (i == rest.size() || rest[i] < '0' || rest[i] > '9') {
      pieces.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() < 2) return std::nullopt;
  auto major = version_number(pieces[0]);
  auto minor = version_number(pieces[1]);
  if (!major || !minor) return std::nullopt;
  // 2.31 fails; 2.32 passes, and so does 3.0, whose minor is not looked at.
  return *major > 2 || (*major == 2 && *minor >= 32);
}

bool probe_git_version(const std::string& program) {
  sys::Command cmd;
  cmd.program = program;
  cmd.args = {"--version"};
  // The parser needs the untranslated words "git version ", hence the fixed locale.
  cmd.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"LC_ALL", "C"}};
  cmd.drop_inherited = [](std::string_view name) { return name == "LANGUAGE"; };
  auto done = sys::run_command(cmd);
  if (!done.ok() || !done->success()) return false;
  auto supported = git_version_supported(done->out);
  if (!supported) {
    const std::string version = text::lossy_utf8(done->out);
    log::warn(kTarget, "checkpoint: unrecognized `git --version` output", {log::kv("version", version)});
    return false;
  }
  return *supported;
}

bool Checkpoints::available() {
  // Concurrent first callers wait for this one probe; a git installed later is seen after a restart.
  static const bool answer = probe_git_version(sys::git_program());
  return answer;
}

}  // namespace qz::adapters::checkpoint
