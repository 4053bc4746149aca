/*
 * Connects to a Unix socket and joins it to cli::relay, in two variants. The pipe variant hands
 * the socket over at once with default relay options. The ssh_proxy variant first sends one JSON
 * line naming the host, waits for one JSON reply line, and starts the relay only after an
 * accepting reply. Failures before the relay come back as errors; ssh_proxy drops the relay's own
 * result.
 */
#include "daemon/cli/tools.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/cli/relay.hpp"

namespace qz::pipe {

Result<void> run(const std::filesystem::path& data_dir) {
  auto socket = data_dir / "qz.sock";
  auto fd = cli::connect_unix(socket);
  if (!fd.ok()) {
    Error failed = std::move(fd).error();
    // No socket file, or nobody listening on it: most likely no daemon serves this data dir.
    if (int err = failed.os_error(); err == ENOENT || err == ECONNREFUSED)
      failed = Error(ErrorKind::closed, failed.message() + " (is `qz serve` running?)");
    return std::move(failed).context("connecting to the gateway at " + socket.string());
  }
  return cli::relay(std::move(*fd), {});
}

}  // namespace qz::pipe

namespace qz::ssh_proxy {
namespace {

constexpr std::size_t reply_limit = 65536;

std::string os_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

const char* const not_understood = "Quillory sent an answer this qz doesn't understand";

}  // namespace

Result<void> run(const std::filesystem::path& socket, const std::string& host_id) {
  auto fd = cli::connect_unix(socket);
  if (!fd.ok()) {
    int err = fd.error().os_error();
    if (err == ENOENT || err == ECONNREFUSED) return Error("Quillory isn't running — open it and try again");
    return Error("cannot reach Quillory at " + socket.string() + ": " + os_text(err));
  }
  sys::Fd sock = std::move(*fd);

  nlohmann::ordered_json request;
  request["v"] = 1;
  request["host_id"] = host_id;
  if (auto sent = sys::write_all(sock.get(), request.dump() + "\n"); !sent.ok()) {
    int err = sent.error().os_error();
    return Error("talking to Quillory: " + (err ? os_text(err) : std::string("write zero byte into writer")));
  }

  // The reply line; bytes read past it are the start of the SSH stream.
  std::string buf;
  std::size_t newline = std::string::npos;
  char chunk[8192];
  // Data can arrive in arbitrary pieces, so the reply is gathered until a newline or the limit.
  // The newline must sit below index 65536; end of stream or a longer line leaves `newline` at
  // npos, which is reported as a closed connection.
  while (newline == std::string::npos && buf.size() < reply_limit) {
    ssize_t n = ::read(sock.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("talking to Quillory: " + os_text(errno));
    if (n == 0) break;
    auto before = buf.size();
    buf.append(chunk, static_cast<std::size_t>(n));
    // Earlier chunks held no newline, so only the new bytes are searched.
    auto nl = buf.find('\n', before);
    if (nl != std::string::npos && nl < reply_limit) newline = nl;
  }
  if (newline == std::string::npos) return Error("Quillory closed the connection");
  // With exceptions off, bad JSON gives a discarded value instead of a throw.
  auto reply = nlohmann::json::parse(std::string_view(buf).substr(0, newline + 1), nullptr, false);
  if (reply.is_discarded()) return Error(not_understood);
  if (reply.is_object()) {
    if (auto it = reply.find("error"); it != reply.end())
      return Error(it->is_string() ? it->get<std::string>() : it->dump());
  }
  // The order matters: find() is dereferenced only once contains() has shown that the key exists.
  if (!reply.is_object() || !reply.contains("ok") || (*reply.find("ok")) != true) return Error(not_understood);
  cli::RelayOptions options;
  options.down_chunk = 65536;
  // One read may carry the reply and the first stream bytes. For {"ok":true} the newline is at
  // index 11, so everything from index 12 goes to the relay; dropping it would corrupt the SSH
  // stream.
  options.first_down = buf.substr(newline + 1);
  options.report_up_errors = false;
  auto relayed = cli::relay(std::move(sock), options);
  (void)relayed;  // once the relay began, its end is success whatever caused it
  return {};
}

}  // namespace qz::ssh_proxy
