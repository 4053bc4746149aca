#pragma once
// The skill store's ground: the skills root in the data dir, the store folder, the manifest, the name rule,
// the home folder, how folders are shown, and the one lock every store operation holds.
//
// Blocking: the calls that touch files block; they run on the blocking pool, their callers holding `lock()`.
// Failures inside this area are thrown as `Refused` and turned into answers at the area's boundary
// (`guarded`), so a deep step can end an operation with its exact RPC error.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/settings/skill_store_files.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "support/json/value.hpp"

namespace qz::skills {

namespace fsys = std::filesystem;

using Manifest = core::settings::skill_store::Manifest;
using Entry = core::settings::skill_store::Entry;
using Answer = std::variant<json::Value, wire::RpcError>;

inline constexpr std::int64_t kInvalid = -32602;
inline constexpr std::int64_t kFailed = -32000;

struct Refused {
  wire::RpcError error;
};
[[noreturn]] void refuse(std::int64_t code, std::string message);

// Runs `fn` and answers its value, or the refusal it threw.
template <class F>
Answer guarded(F&& fn) {
  try {
    return Answer(fn());
  } catch (Refused& r) {
    return Answer(std::move(r.error));
  }
}

// Set once by `qz serve`; later values are ignored.
void set_data_dir(const fsys::path& dir);
// Points the root at another folder for one scope, whatever was handed over (tests share one process with
// servers that hand theirs over).
class RootOverride {
 public:
  explicit RootOverride(fsys::path root);
  ~RootOverride();
  RootOverride(const RootOverride&) = delete;
  RootOverride& operator=(const RootOverride&) = delete;
};
// The data dir's "skills" (the default data dir's when none was handed over). Creates nothing.
fsys::path root();
// "store" in the root, created when missing, as its canonical path.
fsys::path store_dir();
// HOME, set and not empty.
fsys::path home();

bool valid_name(std::string_view name);
// The system's text of an error, with its number.
std::string os_message(const std::error_code& ec);
wire::RpcError io_err(const fsys::path& path, const std::error_code& ec);
[[noreturn]] void io_fail(const fsys::path& path, const std::error_code& ec);

Manifest load();
void save(const Manifest& manifest);

// "~/" and the rest for a path inside `home`, else the whole path; invalid UTF-8 as U+FFFD.
std::string display(const fsys::path& home, const fsys::path& path);

// Component-wise comparisons: a trailing "/" and "." segments make no difference.
bool same_path(const fsys::path& a, const fsys::path& b);
bool starts_with_path(const fsys::path& path, const fsys::path& prefix);
// A folder, links followed; any error is no.
bool is_dir(const fsys::path& path);

// folder/prefix-XXXXXXXX with 8 random hex digits.
fsys::path unique(const fsys::path& folder, std::string_view prefix);

std::mutex& lock();
// The held lock.
std::unique_lock<std::mutex> locked();

}  // namespace qz::skills
