#include "daemon/ssh/server.hpp"

#include "daemon/ssh/host_key.hpp"
#include "daemon/switches/switches.hpp"
#include "daemon/version/version.hpp"

namespace qz::ssh {

std::atomic<std::uint64_t> CONNECTIONS{0};

Result<Opened> open(const std::filesystem::path& data_dir) {
  if (pty::DISABLED.load()) return Error(ErrorKind::unavailable, std::string(kTerminalOff));
  // The value before the increment decides, so two racing opens never both take the last slot.
  if (CONNECTIONS.fetch_add(1) >= kMaxConnections) {
    CONNECTIONS.fetch_sub(1);
    return Error(ErrorKind::refused,
                 "too many SSH connections on this gateway (limit " + std::to_string(kMaxConnections) + ")");
  }
  Slot slot = Slot::adopt();
  auto key = load_or_create_host_key(data_dir / kHostKeyFile);
  if (!key.ok()) return Error(ErrorKind::io, "SSH host key: " + key.error().to_string());
  auto settings = std::make_shared<Settings>();
  settings->identification = "quillory_qz_" + std::string(version::package);
  settings->host_key = std::move(*key);
  return Opened{std::move(settings), std::move(slot)};
}

Availability status() {
  if (pty::DISABLED.load()) return {false, std::string(kTerminalOff)};
  return {true, std::nullopt};
}

}  // namespace qz::ssh
