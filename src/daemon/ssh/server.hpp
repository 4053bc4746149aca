#pragma once
// ssh/: an SSH-2 server carried inside a client connection (`ssh.open`), with its process groups, session
// processes and forwarding. This header: the start of one SSH connection (the terminal switch, the limit of
// 16 connections, the host key) and what `ssh.status` answers. open() reads or writes the host key file and
// blocks: call it on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/error.hpp"

namespace qz::ssh {

inline constexpr std::string_view kTerminalOff = "the terminal is turned off on this gateway (--no-terminal)";
inline constexpr std::uint64_t kMaxConnections = 16;
inline constexpr std::string_view kHostKeyFile = "ssh_host_ed25519_key";

// SSH connection slots in use, process-wide.
extern std::atomic<std::uint64_t> CONNECTIONS;

// Key text that is wiped from memory when it goes.
class KeyText {
 public:
  KeyText() = default;
  explicit KeyText(std::string text) : text_(std::move(text)) {}
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  ~KeyText();
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// What one SSH connection runs with; built at every successful open() and shared by that connection.
struct Settings {
  std::string identification;               // after "SSH-2.0-"
  std::shared_ptr<const KeyText> host_key;  // the OpenSSH private-key text
  std::chrono::milliseconds keepalive_interval{60000};
  int keepalive_misses = 3;  // tolerated; the next one ends the connection
  int max_auth_rejections = 10;
  std::uint64_t rekey_bytes = 1ull << 30;
  std::uint32_t rekey_seconds = 3600;
};

// One taken connection slot, given back when it goes (or by release()).
class Slot {
 public:
  Slot() = default;
  static Slot adopt() {
    Slot s;
    s.held_ = true;
    return s;
  }
  Slot(Slot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      release();
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  ~Slot() { release(); }
  void release() {
    if (std::exchange(held_, false)) CONNECTIONS.fetch_sub(1);
  }

 private:
  bool held_ = false;
};

struct Opened {
  std::shared_ptr<const Settings> settings;
  Slot slot;
};

// The switch, a slot, then the host key (read, or made once when it cannot be read). Blocks on the file.
// Refusals: `unavailable` with the terminal switch off, `refused` with every slot taken, `io` without a key.
Result<Opened> open(const std::filesystem::path& data_dir);

// Whether this machine serves SSH; when not, the switch's reason.
struct Availability {
  bool available = true;
  std::optional<std::string> reason;
};
Availability status();

}  // namespace qz::ssh
