// The `qz` executable: parse the command line, prepare the process, run the command on the async runtime.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>

#include "core/paths.hpp"
#include "daemon/cli/command.hpp"
#include "daemon/cli/run.hpp"
#include "daemon/app/login_path.hpp"
#include "daemon/version/version.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "sys/fd.hpp"
#include "sys/signals.hpp"
#include "telemetry/reporting.hpp"
#include "telemetry/setting.hpp"

#ifndef QZ_CRASH_DSN
#define QZ_CRASH_DSN ""
#endif

namespace {

// A standard stream that is closed at start is opened on the null device, so that the first file or
// socket the process opens cannot take its number and receive its output.
void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      qz::sys::Fd opened(::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
      // Opened on the closed stream's own number: it is that stream now.
      if (opened.get() == fd) opened.release();
      else if (opened) ::dup2(opened.get(), fd);
    }
  }
}

bool carries_stream(const qz::Command& command) {
  return std::holds_alternative<qz::cmd::Pipe>(command) || std::holds_alternative<qz::cmd::SshProxy>(command) ||
         std::holds_alternative<qz::cmd::Mcp>(command);
}

}  // namespace

int main(int argc, char** argv) {
  open_missing_standard_streams();
  qz::sys::ignore_sigpipe();

  auto parsed = qz::parse_command_line(argc, argv);
  if (!parsed.cli) return parsed.exit_status;
  qz::Command command = std::move(parsed.cli->command);

  if (!carries_stream(command)) {
    qz::log::install();
    qz::log::set_error_hook(qz::telemetry::tracing_layer());
  }

  std::optional<qz::telemetry::ClientGuard> crash_reports;
  // The login shell's PATH is read once the socket is bound (or sooner, when a program is to start first):
  // every program the daemon starts waits for it.
  std::optional<qz::login_path::Adoption> login_path;
  if (auto* serve = std::get_if<qz::cmd::Serve>(&command)) {
    login_path.emplace();
    // An empty data dir is refused by the command itself, before anything reads or writes there.
    if (auto data_dir = qz::core::command_data_dir(serve->data_dir); data_dir.ok()) {
      crash_reports = qz::telemetry::start_for_serve(*data_dir, QZ_CRASH_DSN, qz::version::program);
    }
  }

  int status = 1;
  {
    std::optional<qz::rt::Runtime> runtime;
    try {
      runtime.emplace();
    } catch (const std::exception& e) {
      crash_reports.reset();
      std::fprintf(stderr, "qz: cannot start the async runtime: %s\n", e.what());
      return 1;
    }
    status = qz::rt::block_on(*runtime, qz::run(std::move(command)));
  }
  crash_reports.reset();
  return status;
}
