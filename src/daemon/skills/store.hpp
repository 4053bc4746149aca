#pragma once
// The skill store's ground: the skills area of one data dir (its root, the store folder, the manifest, the
// one lock every store operation holds, the fetch jobs and their tasks), the name rule, the home folder and
// how folders are shown. The daemon's `Skills` is one of its areas (areas/areas.hpp).
//
// Blocking: the calls that touch files block; they run on the blocking pool, their callers holding `locked()`.
// Failures inside this area are thrown as `Refused` and turned into a Result at the area's boundary
// (`guarded`), so a deep step can end an operation with its exact error: bad input (invalid_params) or a
// failure (other), its message as the client reads it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/settings/skill_store_files.hpp"
#include "daemon/skills/jobs.hpp"
#include "support/error.hpp"
#include "support/rt/group.hpp"
#include "support/rt/types.hpp"

namespace qz::skills {

namespace fsys = std::filesystem;

using Manifest = core::settings::skill_store::Manifest;
using Entry = core::settings::skill_store::Entry;
inline constexpr ErrorKind kInvalid = ErrorKind::invalid_params;
inline constexpr ErrorKind kFailed = ErrorKind::other;

struct Refused {
  Error error;
};
[[noreturn]] void refuse(ErrorKind kind, std::string message);

// Runs `fn` and answers its value, or the refusal it threw.
template <class F, class T = std::decay_t<std::invoke_result_t<F&>>>
Result<T> guarded(F&& fn) {
  try {
    return Result<T>(fn());
  } catch (Refused& r) { return Result<T>(std::move(r.error)); }
}

// The skills area of one data dir.
class Skills {
 public:
  // `root`: the data dir's "skills"; nothing is made until an operation needs it.
  explicit Skills(fsys::path root);
  Skills(const Skills&) = delete;
  Skills& operator=(const Skills&) = delete;

  const fsys::path& root() const { return root_; }
  // "store" in the root, created when missing, as its canonical path.
  fsys::path store_dir() const;
  Manifest load() const;
  void save(const Manifest& manifest) const;
  // The held lock of every store operation.
  std::unique_lock<std::mutex> locked() { return std::unique_lock<std::mutex>(m_); }

  // Shared with the fetch work on the blocking pool, which may outlive a stopped group.
  const std::shared_ptr<jobs::Jobs>& jobs() const { return jobs_; }
  // The owner of the fetch jobs' tasks.
  rt::TaskGroup& fetches() { return fetches_; }
  // Ends the fetches under way and waits for them.
  rt::awaitable<void> stop();

 private:
  const fsys::path root_;
  std::mutex m_;
  const std::shared_ptr<jobs::Jobs> jobs_ = std::make_shared<jobs::Jobs>();
  // Last: it goes first, its tasks use the rest.
  rt::TaskGroup fetches_;
};

// HOME, set and not empty.
fsys::path home();

bool valid_name(std::string_view name);
// The system's text of an error, with its number.
std::string os_message(const std::error_code& ec);
Error io_err(const fsys::path& path, const std::error_code& ec);
[[noreturn]] void io_fail(const fsys::path& path, const std::error_code& ec);

// "~/" and the rest for a path inside `home`, else the whole path; invalid UTF-8 as U+FFFD.
std::string display(const fsys::path& home, const fsys::path& path);

// Component-wise comparisons: a trailing "/" and "." segments make no difference.
bool same_path(const fsys::path& a, const fsys::path& b);
bool starts_with_path(const fsys::path& path, const fsys::path& prefix);
// A folder, links followed; any error is no.
bool is_dir(const fsys::path& path);

// folder/prefix-XXXXXXXX with 8 random hex digits.
fsys::path unique(const fsys::path& folder, std::string_view prefix);

}  // namespace qz::skills
