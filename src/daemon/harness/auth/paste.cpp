#include "daemon/harness/auth/paste.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "adapters/agents/def.hpp"
#include "adapters/setup/install.hpp"
#include "core/settings/files.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::harness_auth {

namespace fsys = std::filesystem;
namespace st = adapters::setup::store;

namespace {

Error paste_failure(std::string message) { return Error(ErrorKind::other, std::move(message)); }

Result<void> set_json_key(const st::JsonFile& where, const std::string& secret) {
  fsys::path home;
  if (const char* moved = std::getenv(std::string(where.env).c_str()); moved != nullptr && *moved != '\0') {
    home = moved;
  } else {
    auto h = home_dir();
    if (!h.ok()) return std::move(h).error();
    home = *h / std::string(where.dir);
  }
  const fsys::path file = home / std::string(where.file);
  json::Value doc = json::Value::object();
  if (auto read = sys::read_file(file); read.ok()) {
    auto parsed = json::parse(*read);
    if (!parsed.ok())
      return paste_failure("refusing to overwrite " + file.native() + ": the existing file is not valid JSON (" +
                           core::settings::without_quoted(parsed.error().message()) +
                           ") — fix or remove it on the host first");
    if (!parsed->is_object())
      return paste_failure("refusing to overwrite " + file.native() +
                           ": the existing file is valid JSON but not an object");
    doc = std::move(*parsed);
  } else if (read.error().os_error() != ENOENT) {
    return paste_failure("could not read " + file.native() + ": " + core::settings::os_text(read.error().os_error()));
  }
  json::Value value(secret);
  if (where.provider_keyed) {
    value = json::Value::object();
    value["type"] = "api";
    value["key"] = secret;
  }
  doc[std::string(where.key)] = std::move(value);
  std::string bytes;
  try {
    bytes = doc.dump(2);
  } catch (const std::exception& e) { return paste_failure("could not serialize " + file.native() + ": " + e.what()); }
  bytes += '\n';
  return write_atomic_private(file, bytes, false);
}

Result<void> store_by_kind(const fsys::path& data_dir, std::string_view harness,
                           const adapters::setup::HarnessAuthMethod& m, const std::string& secret) {
  if (const auto* j = std::get_if<st::JsonFile>(&m.store)) return set_json_key(*j, secret);
  if (const auto* d = std::get_if<st::Dotenv>(&m.store)) {
    auto h = home_dir();
    if (!h.ok()) return std::move(h).error();
    return write_env_merge(*h / std::string(d->file), {{std::string(d->var), secret}}, false);
  }
  if (const auto* e = std::get_if<st::Env>(&m.store)) {
    EnvList updates{{std::string(e->var), secret}};
    for (const auto& x : e->extra) updates.emplace_back(std::string(x.name), std::string(x.value));
    return write_env_merge(env_store_path(data_dir, harness), updates, true);
  }
  if (const auto* r = std::get_if<st::File>(&m.store)) {
    auto rendered = r->render ? r->render(secret) : Result<std::string>(secret);
    if (!rendered.ok()) return Error(ErrorKind::invalid_params, rendered.error().message());
    auto h = home_dir();
    if (!h.ok()) return std::move(h).error();
    return write_atomic_private(*h / std::string(r->file), *rendered, false);
  }
  return Error(ErrorKind::invalid_params, "`" + std::string(m.id) + "` stores nothing");
}

}  // namespace

Result<void> store_secret(const fsys::path& data_dir, std::string_view harness, std::string_view method,
                          std::string_view secret) {
  auto row = harness_row(harness);
  if (!row.ok()) return std::move(row).error();
  const adapters::HarnessDef& def = **row;
  const adapters::setup::HarnessAuthMethod* chosen = nullptr;
  std::string ids;
  for (const auto& m : def.auth_methods) {
    if (m.id == method) chosen = &m;
    if (!ids.empty()) ids += ", ";
    ids += m.id;
  }
  if (chosen == nullptr)
    return Error(ErrorKind::invalid_params, "unknown auth method `" + std::string(method) + "` for harness `" +
                                                std::string(harness) + "` (expected one of: " + ids + ")");
  const SecretKind kind = kind_of(*chosen);
  if (kind == SecretKind::login_flow)
    return Error(ErrorKind::invalid_params,
                 "auth method `" + std::string(method) + "` for `" + std::string(harness) +
                     "` is a login flow, not a paste method — start it with harness.auth_login");
  auto checked = validate_secret(secret, kind);
  if (!checked.ok()) return std::move(checked).error();
  std::lock_guard lock(writer_lock());
  return store_by_kind(data_dir, harness, *chosen, *checked);
}

Result<void> clear_held(const fsys::path& data_dir, std::string_view harness) {
  auto row = harness_row(harness);
  if (!row.ok()) return std::move(row).error();
  const fsys::path path = env_store_path(data_dir, harness);
  std::lock_guard lock(writer_lock());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return paste_failure("could not remove " + path.native() + ": " + core::settings::os_text(errno));
  return ok();
}

}  // namespace qz::harness_auth
