/*
 * Answers the daemon's update requests and leaves the install itself to a separate `self-update`
 * process. An update by version goes straight to start_updater. An upload is announced, filled in
 * offset order, then unzipped, checked and handed to the same start_updater as a local artifact.
 * One mutex guards the single upload slot and its file while it is being filled; another covers
 * the start of an updater and the recording of a refusal. Clients learn the outcome from the
 * status record and the end of update.log.
 */
#include "daemon/update/gateway.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "daemon/cli/service/service.hpp"
#include "daemon/update/minisign.hpp"
#include "daemon/update/semver.hpp"
#include "daemon/update/status.hpp"
#include "daemon/update/swap.hpp"
#include "daemon/update/vocab.hpp"
#include "daemon/version/version.hpp"
#include "core/paths.hpp"
#include "protocol/gateway.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"
#include "sys/path_gate.hpp"
#include "sys/process.hpp"
#include "sys/reaper.hpp"

namespace qz::update::gateway {

namespace fsys = std::filesystem;

namespace {

constexpr std::uint64_t kMaxUpload = 1073741824;
// Tested against the bytes that come out of inflate, since the announced size covers only the
// compressed file and a small gzip can unpack to far more.
constexpr std::uint64_t kMaxUnzipped = 536870912;
constexpr std::size_t kMaxSignature = 4096;

namespace pg = protocol::gateway;

Error refused(std::string m) { return Error(ErrorKind::refused, std::move(m)); }
Error invalid(std::string m) { return Error(ErrorKind::invalid_params, "invalid params: " + std::move(m)); }
Error internal(std::string m) { return Error(ErrorKind::other, std::move(m)); }
Error in_progress() { return refused("another qz update is already in progress"); }

pg::GatewayUpdateAnswer status_result(bool started) {
  return {started ? pg::GatewayUpdateStart::started : pg::GatewayUpdateStart::current};
}

// `size` and `received` count compressed bytes, while `sha256` is the digest of the unzipped
// binary. `received` is also the one offset that the next chunk may have, and it never passes
// `size`.
struct Upload {
  std::string id;
  std::string sha256;
  std::string version;
  std::string signature;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
};

// The process-wide state of the area: one updater start at a time, the one upload in progress, and the
// reaper of the detached updaters.
struct Shared {
  std::mutex starting;
  std::mutex upload_mutex;
  std::optional<Upload> upload;
  sys::Reaper reaper;
};

// A function-local static is constructed once, on first use, even when several threads arrive
// together.
Shared& shared() {
  static Shared s;
  return s;
}

// Fills up to 16 columns so that the ids line up: "requires_action" has 15 characters and gets one
// space, "running" gets nine. Longer texts are returned unchanged.
std::string padded(const std::string& state) {
  std::string out = state;
  if (out.size() < 16) out.append(16 - out.size(), ' ');
  return out;
}

fsys::path upload_gz(const fsys::path& d) { return d / "bin" / "qz.upload.gz"; }
fsys::path upload_bin(const fsys::path& d) { return d / "bin" / "qz.upload"; }

std::optional<service::ServiceDataDir> installed(const Env& env) {
  return service::installed_data_dir(env.ctx.unit_dir);
}

// The installed service of the daemon's data dir, or the refusal.
Result<service::ServiceDataDir> service_of(const Env& env) {
  auto svc = installed(env);
  if (!svc)
    return refused(
        "this gateway is running in the foreground, not as a qz service — update the binary it runs and restart "
        "`qz serve`");
  // There is a service, but for another data dir; an updater started from here would repoint a
  // gateway other than this one.
  if (!same_file(svc->data_dir, env.ctx.data_dir))
    return refused("this gateway (" + shown(env.ctx.data_dir) +
                   ") is not the qz service on this machine (that serves " + shown(svc->data_dir) +
                   ") — update it by hand");
  return *svc;
}

Result<pg::GatewayUpdateAnswer> start_updater(const Env& env, const std::string& target,
                                              const std::vector<std::string>& args, bool when_idle) {
  // Held until the function returns. Without it, two requests could both pass the tests below
  // before either has recorded `running`, and two updaters would start.
  std::lock_guard starting(shared().starting);
  const auto& d = env.ctx.data_dir;
  // Both tests are needed: the updater takes the lock only some time after its start, and the
  // record written below covers the gap until then.
  if (lock_held(d)) return in_progress();
  if (auto r = update_status::current(d); r && r->state == update_status::State::running) return in_progress();
  // Only a running turn blocks the start, but chats waiting for an action are counted and listed
  // with it. One of each gives "2 turns active"; two that only wait let the update go ahead. With
  // when_idle the waiting is left to the updater.
  if (!when_idle) {
    std::vector<const Chat*> kept;
    bool any_running = false;
    for (const auto& c : env.chats) {
      if (c.state != "running" && c.state != "requires_action") continue;
      kept.push_back(&c);
      any_running = any_running || c.state == "running";
    }
    if (any_running) {
      std::string m =
          std::to_string(kept.size()) + " turns active — retry with when_idle to update once they finish, or wait";
      for (const auto* c : kept) m += "\n  " + padded(c->state) + " " + c->id + "  " + c->title;
      return refused(m);
    }
  }
  auto svc = service_of(env);
  if (!svc.ok()) return std::move(svc).error();
  // The updater is this same executable run again with other arguments, so without its path there
  // is nothing to start.
  if (env.ctx.self_exe.empty()) return internal("resolving this gateway's executable: no path");
  const auto log = d / "logs" / "update.log";
  {
    std::error_code ec;
    fsys::create_directories(log.parent_path(), ec);
    if (ec) return internal("writing " + shown(log) + ": " + ec.message());
    std::string header = "gateway.update: " + shown(env.ctx.self_exe);
    for (const auto& a : args) header += " " + text::lossy_utf8(a);
    header += "\n";
    // The refusals all come before this point, so a refused request leaves the log and the record
    // of the last update readable.
    if (auto w = sys::write_private(log, header); !w.ok())
      return internal("writing " + shown(log) + ": " + w.error().message());
  }
  update_status::Record rec;
  rec.state = update_status::State::running;
  rec.target_version = target;
  rec.started_at_ms = core::now_ms();
  // Recorded before the spawn, so that a client asking right after the answer finds `running` and
  // not the outcome of an earlier update.
  if (auto w = update_status::write(d, rec); !w.ok()) return internal("recording the update: " + w.error().to_string());
  auto pairs = updater_env(env.environ);
  // updater_env has dropped the daemon's own QZ_DATA_DIR; the updater gets the value of the
  // installed service, if that sets one.
  if (auto& svc_dir = *svc; svc_dir.env_value) pairs.emplace_back("QZ_DATA_DIR", *svc_dir.env_value);
  pairs.emplace_back("QZ_UPDATE_REPORT", "1");
  auto spawned = sys::spawn_in_new_session(shared().reaper, env.ctx.self_exe.native(), args, pairs, log);
  if (!spawned.ok()) {
    std::string m = "could not start the updater: " + spawned.error().to_string();
    // Closes the record written above, which would otherwise still say `running` with no updater
    // behind it.
    update_status::finish(d, false, m);
    return internal(m);
  }
  const auto pid = spawned->pid;
  log::info("qz::rpc::gateway", "gateway.update: updater started",
            {log::kv("target", target), log::kv("method", spawned->method), log::kv("pid", pid)});
  return status_result(true);
}

// Older by the release numbers, then the build numbers; a text without release numbers is never older.
bool older(std::string_view upload, std::string_view running) {
  auto a = version::release(upload);
  auto b = version::release(running);
  if (!a || !b) return false;
  if (*a != *b) return *a < *b;
  auto rb = version::build_number(running);
  if (!rb) return false;
  auto ub = version::build_number(upload);
  // Reached with equal release numbers and a build number on the running side. An upload without
  // one counts as older; build 7 is older than a running 9, and 9 against 9 is not.
  return !ub || *ub < *rb;
}

// The suffix is cut off first so that its dots do not count: "1.2-rc.1" has one dot left and is
// turned down, "1.2.3-rc.1" has two.
bool three_release_numbers(std::string_view v) {
  if (!version::release(v)) return false;
  auto core = v.substr(0, v.find_first_of("-+"));
  return std::count(core.begin(), core.end(), '.') >= 2;
}

// Ends an upload that was unpacked but must not be installed: the binary is deleted and the reason
// is put into the log and the record, where update_status finds it. While another update is under
// way its log and record are left alone, and the reason goes to the caller only.
Error refuse_upload(const Env& env, const std::string& version, const std::string& m) {
  const auto& d = env.ctx.data_dir;
  std::error_code ignored;
  fsys::remove(upload_bin(d), ignored);
  std::lock_guard starting(shared().starting);
  bool busy = lock_held(d);
  if (!busy)
    if (auto r = update_status::current(d); r && r->state == update_status::State::running) busy = true;
  if (!busy) {
    const auto log = d / "logs" / "update.log";
    std::error_code ec;
    fsys::create_directories(log.parent_path(), ec);
    // A failed write is only logged, here and for the record below, because the caller must still
    // get the refusal itself.
    if (auto w = sys::write_private(log, "gateway.install_upload: " + m + "\n"); !w.ok()) {
      const auto why = w.error().to_string();
      log::warn("qz::rpc::gateway", "gateway.install_upload: writing " + shown(log), {log::kv("error", why)});
    }
    update_status::Record rec;
    rec.state = update_status::State::failed;
    rec.target_version = version;
    rec.message = m;
    rec.started_at_ms = core::now_ms();
    // No updater ran, so the start and the end are the same moment.
    rec.finished_at_ms = rec.started_at_ms;
    if (auto w = update_status::write(d, rec); !w.ok()) {
      const auto why = w.error().to_string();
      log::warn("qz::rpc::gateway", "gateway.install_upload: recording the refusal", {log::kv("error", why)});
    }
  }
  return internal(m);
}

}  // namespace

// Works as an allow list: the names in `kept` and the QZ_ prefix pass, and a variable such as LANG
// is dropped. The two QZ_ names held back are for start_updater to set, so a value inherited by
// the daemon cannot stand beside its own.
std::vector<std::pair<std::string, std::string>> updater_env(
    const std::vector<std::pair<std::string, std::string>>& in) {
  static const std::string_view kept[] = {
      "PATH", "HOME", "GH_TOKEN", "GITHUB_TOKEN", "SPDLOG_LEVEL", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : in) {
    if (!text::is_valid_utf8(name)) continue;
    bool keep = std::find(std::begin(kept), std::end(kept), name) != std::end(kept) ||
                (name.rfind("QZ_", 0) == 0 && name != "QZ_UPDATE_REPORT" && name != "QZ_DATA_DIR");
    if (keep) out.emplace_back(name, value);
  }
  return out;
}

Env env_of(const std::filesystem::path& data_dir, const std::vector<protocol::session::SessionMeta>& chats) {
  Env env;
  // On failure the context has been filled through the pointer, except for the unit folder, so the
  // daemon can still answer.
  auto ctx = Context::from_environment(&env.ctx);
  if (ctx.ok()) env.ctx = std::move(*ctx);
  // The data dir that the daemon really serves takes precedence over the one derived from the
  // environment.
  env.ctx.data_dir = data_dir;
  for (const auto& meta : chats) {
    auto state = json::to_tree(meta.state);
    env.chats.push_back({meta.id, meta.title, state.is_string() ? state.get<std::string>() : ""});
  }
  for (const std::string& entry : sys::environment()) {
    std::string_view kv(entry);
    // Only the first '=' separates, so "A=b=c" gives the name "A" and the value "b=c".
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.environ.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

Result<pg::GatewayUpdateAnswer> update(const Env& env, const protocol::params::GatewayUpdateParams& p) {
  std::string_view v = text::trim(p.version);
  // One leading v is accepted, as in a tag name: "v1.2.3" and "1.2.3" ask for the same version.
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto wanted = parse_semver(v);
  if (!wanted.ok()) return invalid("version " + json_quoted(p.version) + ": " + wanted.error().message());
  auto own = parse_semver(env.ctx.own_package);
  if (!own.ok()) return internal("parsing this gateway's own version: " + own.error().message());
  // Only equality ends the request here, with nothing started. An older version is handed to the
  // updater just like a newer one.
  if (*wanted == *own) return status_result(false);
  // The arguments and the record get the parsed version written out again, not the client's
  // spelling.
  const std::string target = wanted->to_string();
  std::vector<std::string> args = {"self-update", "--version", target};
  if (p.when_idle) args.push_back("--when-idle");
  return start_updater(env, target, args, p.when_idle);
}

// A log that cannot be read or an absent record is not an error: the fields concerned keep their
// defaults.
Result<pg::GatewayUpdateStatus> update_status(const fsys::path& data_dir) {
  pg::GatewayUpdateStatus out;
  if (auto log = sys::read_file(data_dir / "logs" / "update.log"); log.ok())
    out.log_tail = protocol::gateway::update_log_tail(*log);
  if (auto r = update_status::current(data_dir)) {
    out.state = r->state;
    out.target_version = r->target_version;
    out.message = r->message;
    out.finished_at_ms = r->finished_at_ms;
  }
  return out;
}

// The request is checked in full before the slot is touched, so a bad one does not disturb an
// upload in progress. A good one replaces it, and the new id makes later chunks of the old upload
// fail.
Result<pg::GatewayUploadBegun> upload_begin(const Env& env, const protocol::params::GatewayUploadBeginParams& p) {
  if (p.size < 1 || p.size > kMaxUpload) return invalid("size must be between 1 byte and 1 GiB");
  // Brought to lower case because install_upload compares it as text with the digest that unzip
  // encodes.
  std::string sha = text::ascii_lower(text::trim(p.sha256));
  bool hex = sha.size() == 64;
  for (char c : sha) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) return invalid("sha256 must be 64 hex digits");
  std::string version(text::trim(p.version));
  if (!three_release_numbers(version) || text::split_white_space(version).size() != 1)
    return invalid("version must be a qz version");
  std::optional<std::string> signature = p.signature;
  // A blank signature counts as none. The refusal for that comes only after the service and
  // running updates have been checked, so those reasons are reported first.
  if (signature && text::trim(*signature).empty()) signature.reset();
  if (signature && signature->size() > kMaxSignature)
    return invalid("signature is not a minisign signature (too long)");
  auto svc = service_of(env);
  if (!svc.ok()) return std::move(svc).error();
  const auto& d = env.ctx.data_dir;
  if (lock_held(d) || update_status::running(d)) return in_progress();
  if (!signature) return refused("this gateway only installs signed qz binaries — the upload carries no signature");
  std::lock_guard lock(shared().upload_mutex);
  const auto gz = upload_gz(d);
  std::error_code ec;
  fsys::create_directories(gz.parent_path(), ec);
  if (ec) return internal("creating " + shown(gz) + ": " + ec.message());
  // O_EXCL fails on an existing file or symlink, so the remains of an earlier upload must go
  // first. The chunks then land in a file created here, readable by its owner alone.
  fsys::remove(gz, ec);
  int fd = ::open(gz.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return internal("creating " + shown(gz) + ": " + std::strerror(errno));
  ::close(fd);
  shared().upload = Upload{text::uuid_v4(), sha, version, *p.signature, p.size, 0};
  return pg::GatewayUploadBegun{shared().upload->id};
}

Result<pg::GatewayUploadProgress> upload_chunk(const Env& env, const protocol::params::GatewayUploadChunkParams& p) {
  // Held through the write, so that chunks are appended one after the other and upload_begin
  // cannot replace the file in the middle of one.
  std::lock_guard lock(shared().upload_mutex);
  auto& slot = shared().upload;
  if (!slot || slot->id != p.upload_id)
    return invalid("no such upload (another replaced it, or the gateway restarted)");
  // After 4096 bytes, only offset 4096 is taken: a repeated chunk at 0 and a skip to 8192 are both
  // refused. The message gives the count from which the client can go on.
  if (p.offset != slot->received)
    return invalid("offset " + std::to_string(p.offset) + " but " + std::to_string(slot->received) + " bytes received");
  auto bytes = text::base64_decode(p.data, text::B64::standard);
  if (!bytes) return invalid("data is not base64: not standard padded base64");
  if (slot->received + bytes->size() > slot->size)
    return invalid("more than the " + std::to_string(slot->size) + " bytes announced");
  if (!bytes->empty()) {
    const auto gz = upload_gz(env.ctx.data_dir);
    // Opened without O_CREAT, so a file that has vanished since upload_begin is an error and not a
    // silent new start.
    int fd = ::open(gz.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return internal("writing " + shown(gz) + ": " + std::strerror(errno));
    sys::Fd owned(fd);
    std::size_t done = 0;
    // write may take fewer bytes than asked or be interrupted by a signal, so the rest is offered
    // again until the chunk is complete.
    while (done < bytes->size()) {
      ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return internal("writing " + shown(gz) + ": " + std::strerror(n < 0 ? errno : EIO));
      done += static_cast<std::size_t>(n);
    }
    slot->received += bytes->size();
  }
  return pg::GatewayUploadProgress{slot->received};
}

namespace {

// Unzips G into P, hashing what it writes; the failure, or the digest.
Result<std::string> unzip(const fsys::path& g, const fsys::path& p) {
  int in = ::open(g.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return internal("opening " + shown(g) + ": " + std::strerror(errno));
  sys::Fd in_fd(in);
  std::error_code ignored;
  fsys::remove(p, ignored);
  int out = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return internal("creating " + shown(p) + ": " + std::strerror(errno));
  sys::Fd out_fd(out);
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, and so check the
  // trailer's CRC and length.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
    return internal("the upload is not valid gzip: inflate could not start");
  // Frees the inflate state on each of the returns below, errors included.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  std::vector<unsigned char> ibuf(65536), obuf(65536);
  std::uint64_t total = 0;
  bool finished = false;
  // Ends with the gzip stream and not with the file: input that stops earlier is an error, and
  // bytes after the end of the stream are not unpacked.
  while (!finished) {
    ssize_t n = ::read(in, ibuf.data(), ibuf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return internal(std::string("the upload is not valid gzip: ") + std::strerror(errno));
    if (n == 0) return internal("the upload is not valid gzip: unexpected end of file");
    z.next_in = ibuf.data();
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && !finished) {
      z.next_out = obuf.data();
      z.avail_out = static_cast<uInt>(obuf.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR is no sign of corruption: inflate could make no progress with the buffers at
      // hand. If it also produced nothing, the inner loop ends and more input is read.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return internal(std::string("the upload is not valid gzip: ") + (z.msg ? z.msg : "corrupt data"));
      std::size_t got = obuf.size() - z.avail_out;
      total += got;
      // Tested before the block is written, so the file on disk never grows past the limit.
      if (total > kMaxUnzipped) return internal("the upload unzips to more than 512 MiB — refusing");
      crypto_hash_sha256_update(&sha, obuf.data(), got);
      std::size_t done = 0;
      while (done < got) {
        ssize_t w = ::write(out, obuf.data() + done, got - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return internal("writing " + shown(p) + ": " + std::strerror(w < 0 ? errno : EIO));
        done += static_cast<std::size_t>(w);
      }
      if (rc == Z_STREAM_END) finished = true;
      if (rc == Z_BUF_ERROR && got == 0) break;
    }
  }
  if (::fsync(out) != 0) return internal("flushing " + shown(p) + ": " + std::strerror(errno));
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&sha, digest.data());
  // Closed before the caller runs the file, because Linux refuses to execute a file that is still
  // open for writing.
  out_fd.reset();
  if (::chmod(p.c_str(), 0755) != 0) return internal("marking " + shown(p) + " executable: " + std::strerror(errno));
  return text::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace

// The order of the checks matters: binary_version executes the upload, so the checksum and the
// signature must both have passed by then. A failed unzip or checksum is only returned to the
// caller; from the signature on, refusals are also recorded by refuse_upload.
Result<pg::GatewayUpdateAnswer> install_upload(const Env& env, const protocol::params::GatewayInstallUploadParams& p) {
  Upload upload;
  {
    std::lock_guard lock(shared().upload_mutex);
    auto& slot = shared().upload;
    if (!slot || slot->id != p.upload_id)
      return invalid("no such upload (another replaced it, or the gateway restarted)");
    // An incomplete upload stays in the slot, so the client can send the missing chunks and call
    // again.
    if (slot->received != slot->size)
      return invalid("upload incomplete (" + std::to_string(slot->received) + " of " + std::to_string(slot->size) +
                     " bytes)");
    // Taken out of the slot, so the upload is used up whatever follows, and a second call with
    // this id finds none. The mutex is free again before the slow unzipping starts.
    upload = std::move(*slot);
    slot.reset();
  }
  const auto& d = env.ctx.data_dir;
  const auto g = upload_gz(d);
  const auto bin = upload_bin(d);
  auto unzipped = unzip(g, bin);
  std::error_code ignored;
  // The compressed file goes whether or not it unzipped; from here on only the binary matters.
  fsys::remove(g, ignored);
  if (!unzipped.ok()) return std::move(unzipped).error();
  if (*unzipped != upload.sha256) {
    fsys::remove(bin, ignored);
    return internal("the uploaded binary does not match its checksum — send it again");
  }
  if (auto checked = verify_file_signature(bin, upload.signature); !checked.ok())
    return refuse_upload(env, upload.version, "the uploaded qz was refused: " + checked.error().to_string());
  auto reported = binary_version(env.ctx, bin);
  if (!reported.ok())
    return refuse_upload(env, upload.version,
                         "the uploaded qz does not run on this machine: " + reported.error().to_string());
  // Compared as exact text: an upload announced as "1.2.3" that reports "1.2.3+5" is refused.
  if (*reported != upload.version)
    return refuse_upload(env, upload.version, "the uploaded qz reports " + *reported + ", not " + upload.version);
  if (!p.allow_downgrade && older(*reported, env.ctx.own_version))
    return refuse_upload(env, upload.version,
                         "the uploaded qz (" + *reported + ") is older than the one running (" + env.ctx.own_version +
                             ") — refusing; pass allow_downgrade to install it anyway");
  // The binary stays where it is, since the updater reads it from this path after the answer has
  // gone out.
  std::vector<std::string> args = {"self-update", "--artifact", bin.native()};
  if (p.when_idle) args.push_back("--when-idle");
  return start_updater(env, upload.version, args, p.when_idle);
}

}  // namespace qz::update::gateway
