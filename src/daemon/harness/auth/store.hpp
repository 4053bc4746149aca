#pragma once
// harness/auth/: a harness's credentials and accounts.
//
// The credentials the daemon keeps for a harness: its env store ("harness-env/<store id>.env", owner-only
// NAME=VALUE lines whose allowed variables are added to the harness processes the daemon starts), the checks
// a pasted secret passes, and the one lock every credential and account writer holds.
//
// Failures are errors: invalid_params for a refusal, other for a file or encoding failure. A secret never
// appears in one.
//
// Blocking: the readers and writers do file I/O; call them from the blocking pool or a request allowed to
// block. Readers take no lock (every writer replaces files by rename); writers hold writer_lock().

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace qz::adapters {
struct HarnessDef;
namespace setup {
struct HarnessAuthMethod;
}
}  // namespace qz::adapters

namespace qz::harness_auth {

using EnvList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxSecret = 8192;

// How a method stores a pasted secret; decides the checks it passes.
enum class SecretKind { json_key, dotenv_key, held_env, rendered_file, login_flow };
SecretKind kind_of(const adapters::setup::HarnessAuthMethod& m);

// Serialises every read-modify-write of a credential or account file. Never held across a wait.
std::mutex& writer_lock();

// The row of `id`, or (invalid_params, "unknown harness `{id}` (expected one of: ...)").
Result<const adapters::HarnessDef*> harness_row(std::string_view id);

// The id whose files a harness uses: its row's credential owner, else itself.
std::string store_id(std::string_view harness);
std::filesystem::path env_dir(const std::filesystem::path& data_dir);
std::filesystem::path env_store_path(const std::filesystem::path& data_dir, std::string_view harness);

// The trimmed secret, or the refusal of the first check it fails.
Result<std::string> validate_secret(std::string_view secret, SecretKind kind);

// Replaces the file whole (temporary file 0600 beside it, synced, renamed); `restrict_dir` makes its folder
// 0700. A failure leaves the old file (or none) and no temporary file.
Result<void> write_atomic_private(const std::filesystem::path& path, std::string_view bytes, bool restrict_dir);

// Sets each NAME=VALUE in the file: the first line beginning "NAME=" is replaced, else a line is appended.
// Every other line stays byte for byte. An unreadable or non-UTF-8 file is left alone and fails.
Result<void> write_env_merge(const std::filesystem::path& path, const EnvList& updates, bool restrict_dir);

// The variables every held method may set, sorted; only these ever leave an env store.
const std::vector<std::string>& allowed_vars();

// The allowed variables of the harness's env store in file order; nothing when it cannot be read.
EnvList extra_env_for(const std::filesystem::path& data_dir, std::string_view harness);
// Every variable name the env store holds (allowed or not), in file order; nothing when it cannot be read.
std::vector<std::string> held_names(const std::filesystem::path& data_dir, std::string_view harness);
// The first held-env method of the harness's row whose variable is held.
std::optional<std::string> held_method(const std::filesystem::path& data_dir, std::string_view harness);

// The daemon's HOME, or (other, "daemon has no HOME directory to resolve ~ against").
Result<std::filesystem::path> home_dir();

}  // namespace qz::harness_auth
