#include "daemon/update/release.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "daemon/update/download_dir.hpp"
#include "daemon/update/driver.hpp"
#include "daemon/update/minisign.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"
#include "sys/http.hpp"
#include "daemon/update/vocab.hpp"

namespace qz::update {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kDefaultBase = "https://releases.velmarrow.dev";

std::string reason_of(long status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 410: return "410 Gone";
    case 429: return "429 Too Many Requests";
    case 500: return "500 Internal Server Error";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    default: return std::to_string(status);
  }
}

}  // namespace

struct LatestDoc {
  std::string version;
};
QZ_JSON_RECORD(LatestDoc, (version))

std::string download_base() {
  std::string base(kDefaultBase);
  if (const char* v = std::getenv("QZ_UPDATE_BASE"); v && text::is_valid_utf8(v) && !text::trim(v).empty()) base = v;
  std::string out(text::trim(base));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string_view target_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  return "unknown-unknown-linux-gnu";
#endif
}

Result<Client> Client::build(const Context& ctx) {
  Client c;
  c.base_ = download_base();
  if (c.base_.rfind("https://", 0) != 0)
    return Error(ErrorKind::other, "download base " + json_quoted(c.base_) + " is not an https:// URL — refusing");
  if (const char* ca = std::getenv("QZ_UPDATE_CA_FILE"); ca && *ca) c.ca_file_ = ca;
  c.text_limit_ = ctx.timing.text_limit;
  c.download_limit_ = ctx.timing.download_limit;
  rt::RuntimeOptions opts;
  opts.workers = 1;
  opts.blocking_threads = 1;
  c.runtime_ = std::make_unique<rt::Runtime>(opts);
  return c;
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;

namespace {

// One GET whose body goes to `take`, at most `limit` bytes. None for a 404.
Result<bool> get(rt::Runtime& runtime, const std::string& url, const std::string& ca_file, milliseconds limit_time,
                 std::uint64_t limit, std::function<Result<void>(std::string)> take) {
  sys::http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "qz-self-update"}};
  req.protocols = "https";
  req.ca_file = ca_file;
  req.timeout = limit_time;
  struct State {
    long status = 0;
    std::optional<std::uint64_t> announced_over;
    bool over = false;
    std::uint64_t total = 0;
    std::optional<Error> write_error;
  };
  auto st = std::make_shared<State>();
  sys::http::StreamSink sink;
  sink.on_status = [st](long status) {
    st->status = status;
    return status >= 200 && status <= 299;
  };
  sink.on_length = [st](std::uint64_t n) {
    if (n > kArchiveLimit) {
      st->announced_over = n;
      return false;
    }
    return true;
  };
  sink.on_piece = [st, limit, take](std::string piece) {
    st->total += piece.size();
    if (st->total > limit) {
      st->over = true;
      return false;
    }
    auto written = take(std::move(piece));
    if (!written.ok()) {
      st->write_error = std::move(written).error();
      return false;
    }
    return true;
  };
  auto ended = rt::block_on(runtime, sys::http::stream(std::move(req), std::move(sink)));
  if (st->write_error) return std::move(*st->write_error);
  if (st->status == 404) return false;
  if (st->status != 0 && (st->status < 200 || st->status > 299))
    return Error(ErrorKind::io, "GET " + url + " returned " + reason_of(st->status));
  if (st->announced_over)
    return Error(ErrorKind::other, "GET " + url + ": " + std::to_string(*st->announced_over) +
                                       " bytes announced, more than the " + std::to_string(kArchiveLimit) + " allowed");
  if (st->over)
    return Error(ErrorKind::other, "GET " + url + ": body exceeds " + std::to_string(limit) + " bytes — refusing");
  if (!ended.ok()) return std::move(ended).error().context("GET " + url);
  if (ended->status == 0 || ended->stopped) return Error(ErrorKind::io, "no answer").context("GET " + url);
  return true;
}

}  // namespace

Result<std::optional<std::string>> Client::fetch_text(const std::string& url) {
  auto body = std::make_shared<std::string>();
  auto found = get(*runtime_, url, ca_file_, text_limit_, kTextLimit, [body](std::string piece) -> Result<void> {
    body->append(piece);
    return ok();
  });
  if (!found.ok()) return std::move(found).error();
  if (!*found) return std::optional<std::string>();
  if (!text::is_valid_utf8(*body)) return Error(ErrorKind::parse, url + " is not valid UTF-8");
  return std::optional<std::string>(std::move(*body));
}

Result<void> Client::download_file(const std::string& url, const fsys::path& dest) {
  auto fd = std::make_shared<sys::Fd>();
  auto opened = std::make_shared<bool>(false);
  const auto dest_text = shown(dest);
  auto take = [fd, opened, dest, dest_text](std::string piece) -> Result<void> {
    if (!*opened) {
      int f = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (f < 0) return Error::from_errno(dest_text, errno).context("creating " + dest_text);
      *fd = sys::Fd(f);
      *opened = true;
    }
    std::size_t done = 0;
    while (done < piece.size()) {
      ssize_t n = ::write(fd->get(), piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error::from_errno("write", n < 0 ? errno : EIO).context("writing " + dest_text);
      done += static_cast<std::size_t>(n);
    }
    return ok();
  };
  auto cleanup = [&] {
    fd->reset();
    std::error_code ignored;
    if (*opened) fsys::remove(dest, ignored);
  };
  auto found = get(*runtime_, url, ca_file_, download_limit_, kArchiveLimit, take);
  if (!found.ok()) {
    cleanup();
    return std::move(found).error();
  }
  if (!*found) return Error(ErrorKind::not_found, "no such release archive: " + url + " not found");
  if (!*opened) {
    if (auto r = take(std::string()); !r.ok()) return r;
  }
  if (::fsync(fd->get()) != 0) {
    auto e = Error::from_errno(dest_text, errno).context("flushing " + dest_text);
    cleanup();
    return e;
  }
  fd->reset();
  return ok();
}

Result<SemVer> resolve_latest(Client& client) {
  const std::string url = client.base() + "/qz/latest.json";
  QZ_TRY(auto text, client.fetch_text(url));
  if (!text) return Error(ErrorKind::not_found, "no qz release is published: " + url + " not found");
  auto doc = json::from_text<LatestDoc>(*text);
  if (!doc.ok())
    return Error(ErrorKind::parse, doc.error().to_string())
        .context("not a {\"version\": ...} object")
        .context("reading " + url);
  std::string_view v = text::trim(doc->version);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto parsed = parse_semver(v);
  if (!parsed.ok())
    return Error(ErrorKind::parse, json_quoted(doc->version) + " is not a version").context("reading " + url);
  if (!parsed->pre.empty())
    return Error(ErrorKind::other, "latest names a prerelease (" + parsed->to_string() + ") — refusing")
        .context("reading " + url);
  return std::move(*parsed);
}

Result<fsys::path> unpack(const fsys::path& archive, const fsys::path& folder) {
  sys::Command cmd;
  cmd.program = "tar";
  cmd.args = {"-xJf", archive.native(), "-C", folder.native()};
  auto ran = sys::run_command(cmd);
  if (!ran.ok()) return std::move(ran).error().context("running tar -xJf " + shown(archive));
  if (ran->exit_code != 0)
    return Error(ErrorKind::other, "tar -xJf " + shown(archive) + " exited with " + sys::exit_status_text(*ran) + ": " +
                                       std::string(text::trim(text::lossy_utf8(ran->err))));
  const auto top = folder / ("qz-daemon-" + std::string(target_triple()));
  const auto exe = top / "qz";
  std::error_code ec;
  auto missing = [&] {
    return Error(ErrorKind::not_found, "unpacked archive missing expected binary at " + shown(exe));
  };
  auto top_st = fsys::symlink_status(top, ec);
  if (!fsys::exists(top_st)) return missing();
  if (fsys::is_symlink(top_st)) return Error(ErrorKind::other, "refusing unpacked " + shown(top) + ": it is a symlink");
  auto exe_st = fsys::symlink_status(exe, ec);
  if (!fsys::exists(exe_st)) return missing();
  if (fsys::is_symlink(exe_st)) return Error(ErrorKind::other, "refusing unpacked " + shown(exe) + ": it is a symlink");
  if (!fsys::is_regular_file(exe_st))
    return Error(ErrorKind::other, "refusing unpacked " + shown(exe) + ": not a regular file");
  auto cf = fsys::canonical(folder, ec);
  if (ec) return Error::from_errno(shown(folder), ec.value()).context("resolving " + shown(folder));
  auto ce = fsys::canonical(exe, ec);
  if (ec) return Error::from_errno(shown(exe), ec.value()).context("resolving " + shown(exe));
  auto fi = cf.begin();
  auto ei = ce.begin();
  for (; fi != cf.end(); ++fi, ++ei)
    if (ei == ce.end() || *fi != *ei)
      return Error(ErrorKind::other, "refusing unpacked " + shown(exe) + ": it resolves outside " + shown(folder));
  say("unpacked: " + shown(exe));
  return exe;
}

Result<void> verify_checksum(const fsys::path& file, const std::string& checksum_text) {
  auto words = text::split_white_space(checksum_text);
  if (words.empty()) return Error(ErrorKind::parse, "empty .sha256 asset");
  auto bytes = sys::read_file(file);
  if (!bytes.ok()) return std::move(bytes).error().context("reading " + shown(file) + " to verify its checksum");
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  auto hex = text::hex_encode(std::span<const std::uint8_t>(digest));
  if (text::ascii_lower(words.front()) != hex) return Error(ErrorKind::other, "checksum mismatch — refusing");
  return ok();
}

Result<Outcome> download_and_install(const Context& ctx, const std::optional<SemVer>& requested, bool when_idle) {
  QZ_TRY(auto client, Client::build(ctx));
  auto own = parse_semver(ctx.own_package);
  if (!own.ok()) return std::move(own).error().context("parsing our own version " + json_quoted(ctx.own_package));
  auto from_self = [&]() -> Result<Outcome> {
    if (ctx.self_exe.empty())
      return Error(ErrorKind::not_found, "no path").context("resolving current executable path");
    return install_inner(ctx, ctx.self_exe, SourceKind::Release, when_idle);
  };
  SemVer target;
  if (requested) {
    if (compare(*requested, *own) == 0) {
      say("v" + own->to_string() + " is this qz's own version — checking the gateway against this binary");
      return from_self();
    }
    target = *requested;
  } else {
    QZ_TRY(auto latest, resolve_latest(client));
    if (compare(latest, *own) <= 0) {
      say("latest release " + latest.to_string() + " is not newer than this qz (" + own->to_string() +
          ") — checking the gateway against this binary");
      return from_self();
    }
    target = latest;
  }
  const std::string tag = "v" + target.to_string();
  say(own->to_string() + " -> " + target.to_string() + " (" + tag + ")");
  const std::string archive_name = "qz-daemon-" + std::string(target_triple()) + ".tar.xz";
  const std::string archive_url = client.base() + "/qz/" + tag + "/" + archive_name;
  const std::string sum_url = archive_url + ".sha256";
  const std::string sig_url = archive_url + ".minisig";

  QZ_TRY(auto signature, client.fetch_text(sig_url));
  if (!signature)
    return Error(ErrorKind::other,
                 "release " + tag + " has no signature (" + sig_url +
                     " not found) — refusing; this qz only installs releases signed with its update key");
  std::error_code ec;
  fsys::create_directories(ctx.bin(), ec);
  if (ec) return Error::from_errno(shown(ctx.bin()), ec.value()).context("creating " + shown(ctx.bin()));
  QZ_TRY(auto dir, DownloadDir::create(ctx.bin()));
  const auto archive = dir.path() / archive_name;
  say("downloading " + archive_name);
  QZ_TRY_VOID(client.download_file(archive_url, archive));
  QZ_TRY(auto sum, client.fetch_text(sum_url));
  if (!sum) return Error(ErrorKind::not_found, "release " + tag + " has no checksum: " + sum_url + " not found");
  QZ_TRY_VOID(verify_checksum(archive, *sum));
  say("checksum verified");
  QZ_TRY_VOID(verify_file_signature(archive, signature));
  say("signature verified");
  QZ_TRY(auto exe, unpack(archive, dir.path()));
  return install_inner(ctx, exe, SourceKind::Release, when_idle);
}

}  // namespace qz::update
