/*
 * Reads, checks and writes the credentials kept per harness. A pasted secret is classed by
 * kind_of() and passed through validate_secret(); write_env_merge() then folds NAME=VALUE pairs
 * into a file, and extra_env_for(), held_names() and held_method() read them back from the store.
 * Paths go through store_id(), so harnesses with the same credential owner share one file. The
 * writers here do not take writer_lock() themselves: the caller holds it around the whole read,
 * change and rename.
 */
#include "daemon/harness/auth/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "adapters/agents/def.hpp"
#include "adapters/setup/install.hpp"
#include "adapters/setup/setup.hpp"
#include "core/settings/files.hpp"
#include "core/settings/harness_accounts.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::harness_auth {

namespace fsys = std::filesystem;
namespace st = adapters::setup::store;

namespace {

Error secret_refusal(std::string message) { return Error(ErrorKind::invalid_params, std::move(message)); }
Error store_failure(std::string message) { return Error(ErrorKind::other, std::move(message)); }

// The bytes a dotenv or held-env secret may consist of. Spaces, quotes, `#` and `$` are out; `=`
// is allowed because readers split a line at its first `=`. The refusal text in validate_secret()
// lists the same set, so change both together.
bool token_byte(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("._~+/=:-").find(c) != std::string_view::npos;
}

// Splits at line feeds without trimming; the views point into `text`, which must outlive them. A
// final line feed adds no empty line: "A=1\n" gives one line, while "A=1\n\nB=2" gives three, the
// middle one empty.
std::vector<std::string_view> env_lines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  for (std::size_t start = 0;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// A missing, unreadable or non-UTF-8 store gives the same nullopt, so callers treat each of them
// as nothing held.
std::optional<std::string> read_env_store(const fsys::path& data_dir, std::string_view harness) {
  auto text = sys::read_file(env_store_path(data_dir, harness));
  if (!text.ok() || !text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// `login` is tested first, so a method with a login flow is login_flow whatever its store says. A
// store of no listed type ends there too.
SecretKind kind_of(const adapters::setup::HarnessAuthMethod& m) {
  if (m.login) return SecretKind::login_flow;
  if (std::holds_alternative<st::JsonFile>(m.store)) return SecretKind::json_key;
  if (std::holds_alternative<st::Dotenv>(m.store)) return SecretKind::dotenv_key;
  if (std::holds_alternative<st::Env>(m.store)) return SecretKind::held_env;
  if (std::holds_alternative<st::File>(m.store)) return SecretKind::rendered_file;
  return SecretKind::login_flow;
}

// Not recursive: a function called with the lock held must not take it again.
std::mutex& writer_lock() {
  static std::mutex m;
  return m;
}

Result<const adapters::HarnessDef*> harness_row(std::string_view id) {
  if (const auto* def = adapters::agents::find(id)) return def;
  return secret_refusal("unknown harness `" + std::string(id) + "` (expected one of: " + adapters::setup::ids_joined() +
                        ")");
}

// Follows one step to the credential owner. An id without a row comes back unchanged.
std::string store_id(std::string_view harness) {
  if (const auto* def = adapters::agents::find(harness); def && def->credential_source)
    return std::string(*def->credential_source);
  return std::string(harness);
}

fsys::path env_dir(const fsys::path& data_dir) { return data_dir / "harness-env"; }

fsys::path env_store_path(const fsys::path& data_dir, std::string_view harness) {
  return env_dir(data_dir) / (store_id(harness) + ".env");
}

// Size and line breaks are judged before trimming, so "abc\n" is refused as a json_key although
// trimming would drop the break; a rendered_file may span lines. The messages give the size or the
// rule broken, not the secret's bytes.
Result<std::string> validate_secret(std::string_view secret, SecretKind kind) {
  if (secret.size() > kMaxSecret)
    return secret_refusal("secret is too large (" + std::to_string(secret.size()) + " bytes; max " +
                          std::to_string(kMaxSecret) + ")");
  if (secret.find('\0') != std::string_view::npos) return secret_refusal("secret contains a NUL byte");
  if (kind != SecretKind::rendered_file && secret.find_first_of("\r\n") != std::string_view::npos)
    return secret_refusal(
        "secret contains a line break (a multi-line value could inject extra KEY=VALUE lines into a credential "
        "file)");
  const std::string_view trimmed = text::trim(secret);
  if (trimmed.empty()) return secret_refusal("secret is empty");
  if ((kind == SecretKind::dotenv_key || kind == SecretKind::held_env) &&
      !std::all_of(trimmed.begin(), trimmed.end(), token_byte))
    return secret_refusal(
        "secret contains characters an API key or token never has (allowed: A-Z a-z 0-9 . _ ~ + / = : -)");
  return std::string(trimmed);
}

// Delegates the write and turns its error into ErrorKind::other, the kind this module uses for
// file failures.
Result<void> write_atomic_private(const fsys::path& path, std::string_view bytes, bool restrict_dir) {
  auto written = core::settings::harness_accounts::write_atomic_private(path, bytes, restrict_dir);
  if (!written.ok()) return store_failure(written.error().message());
  return ok();
}

// With "A=1\nB=2\n" in the file and updates B=3 and C=4, the result is "A=1\nB=3\nC=4\n". A last
// line without a line feed gains one.
Result<void> write_env_merge(const fsys::path& path, const EnvList& updates, bool restrict_dir) {
  std::string text;
  if (auto read = sys::read_file(path); read.ok()) {
    if (!text::is_valid_utf8(*read))
      return store_failure("could not read " + path.native() + ": stream did not contain valid UTF-8");
    // Just a missing file counts as empty. Going on after another read error would rewrite the
    // file from nothing and lose the lines already in it.
    text = std::move(*read);
  } else if (read.error().os_error() != ENOENT) {
    return store_failure("could not read " + path.native() + ": " + core::settings::os_text(read.error().os_error()));
  }
  std::vector<std::string> lines;
  for (std::string_view l : env_lines(text)) lines.emplace_back(l);
  for (const auto& [name, value] : updates) {
    // The `=` belongs to the prefix, so updating KEY does not hit a line that begins "KEY_2=".
    const std::string prefix = name + "=";
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    if (it != lines.end()) *it = prefix + value;
    else lines.push_back(prefix + value);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  if (lines.empty()) out = "\n";
  return write_atomic_private(path, out, restrict_dir);
}

const std::vector<std::string>& allowed_vars() {
  static const std::vector<std::string> vars = [] {
    std::vector<std::string> out;
    for (const auto* def : adapters::agents::table())
      for (const auto& m : def->auth_methods)
        if (const auto* env = std::get_if<st::Env>(&m.store)) {
          out.emplace_back(env->var);
          for (const auto& extra : env->extra) out.emplace_back(extra.name);
        }
    // Sorting serves twice: std::unique drops only neighbouring duplicates, and extra_env_for()
    // looks names up by binary search.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return vars;
}

EnvList extra_env_for(const fsys::path& data_dir, std::string_view harness) {
  EnvList out;
  auto text = read_env_store(data_dir, harness);
  if (!text) return out;
  const auto& allowed = allowed_vars();
  for (std::string_view raw : env_lines(*text)) {
    std::string_view line = text::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(text::trim(line.substr(0, eq)));
    if (!std::binary_search(allowed.begin(), allowed.end(), name)) continue;
    // The name is trimmed on both sides, the value only at the line's end: " KEY = a=b " gives
    // "KEY" and " a=b". A name that occurs twice yields two entries.
    out.emplace_back(name, std::string(line.substr(eq + 1)));
  }
  return out;
}

std::vector<std::string> held_names(const fsys::path& data_dir, std::string_view harness) {
  std::vector<std::string> out;
  auto text = read_env_store(data_dir, harness);
  if (!text) return out;
  for (std::string_view raw : env_lines(*text)) {
    std::string_view line = text::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // A line without `=` counts whole as a name, since find() then gives npos; "=x" has an empty
    // name and is skipped.
    std::string name(text::trim(line.substr(0, line.find('='))));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Looks at the methods of the credential owner's row, because the store read above is the owner's.
// The order of the row decides, not that of the file, and a method counts by its main variable,
// not by its extras.
std::optional<std::string> held_method(const fsys::path& data_dir, std::string_view harness) {
  const EnvList held = extra_env_for(data_dir, harness);
  const auto* def = adapters::agents::find(store_id(harness));
  if (def == nullptr) return std::nullopt;
  for (const auto& m : def->auth_methods) {
    const auto* env = std::get_if<st::Env>(&m.store);
    if (env == nullptr || m.login) continue;
    for (const auto& [name, value] : held)
      if (name == env->var) return std::string(m.id);
  }
  return std::nullopt;
}

Result<fsys::path> home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like an unset one; paths joined to it would otherwise be relative to
  // the working directory.
  if (home == nullptr || *home == '\0') return store_failure("daemon has no HOME directory to resolve ~ against");
  return fsys::path(home);
}

}  // namespace qz::harness_auth
