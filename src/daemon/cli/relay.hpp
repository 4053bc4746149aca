#pragma once
// Byte relays of the command-line tools that hand their standard streams to a local socket (`qz pipe`,
// `qz ssh-proxy`). Both block the calling thread and are meant to run alone in their process.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "sys/fd.hpp"

namespace qz::cli {

// A connected, close-on-exec Unix stream socket; the OS error (os_error set) otherwise.
Result<sys::Fd> connect_unix(const std::filesystem::path& path);

struct RelayOptions {
  int in_fd = 0;   // the client's bytes
  int out_fd = 1;  // where the socket's bytes go
  std::size_t up_chunk = 8192;
  std::size_t down_chunk = 8192;
  std::string first_down;  // bytes already read from the socket, delivered before any other
  bool report_up_errors = true;
  std::string up_context = "relaying client -> gateway";
  std::string down_context = "relaying gateway -> client";
};

// Copies in_fd to the socket and the socket to out_fd until the socket's side ends. End of input shuts
// the socket's write direction down and the relay goes on one way.
Result<void> relay(sys::Fd sock, const RelayOptions& options);

}  // namespace qz::cli
