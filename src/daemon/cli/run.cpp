#include "daemon/cli/run.hpp"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "core/paths.hpp"
#include "core/settings/p2p_setting.hpp"
#include "daemon/cli/account/cli.hpp"
#include "daemon/app/serve.hpp"
#include "daemon/cli/relay.hpp"
#include "daemon/cli/tools.hpp"
#include "daemon/mcp/server.hpp"
#include "daemon/cli/p2p/p2p_cli.hpp"
#include "daemon/server/token.hpp"
#include "daemon/cli/service/service.hpp"
#include "daemon/update/command.hpp"
#include "daemon/switches/switches.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz {
namespace {

namespace fsys = std::filesystem;

// The command's data dir. `qz serve` logs a default that needed a choice (the older folder kept, no $HOME);
// the other commands keep standard output for what they print.
Result<fsys::path> resolve_data_dir(const std::optional<fsys::path>& given, bool log_choice = false) {
  if (log_choice && !given && std::getenv("QZ_DATA_DIR") == nullptr) {
    auto chosen = core::default_data_dir();
    if (!chosen.note.empty()) log::info("qz", chosen.note);
  }
  return core::command_data_dir(given);
}

// One failure line on standard error: the command's prefix, the error chain, a line break.
int fail(std::string_view prefix, const Error& error, int status = 1) {
  std::cerr << prefix << error.to_string() << "\n" << std::flush;
  return status;
}

// Ends the process at once, without unwinding the runtime (a read of standard input may still be under way).
[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

int token_print(const fsys::path& data_dir) {
  auto token = server::load_or_create_token(data_dir);
  if (!token.ok()) return fail("qz token: error: ", token.error());
  std::cout << *token << "\n" << std::flush;
  return 0;
}

int token_rotate(const fsys::path& data_dir, bool yes) {
  if (!yes) {
    if (::isatty(0) == 0) {
      std::cerr << "qz token --rotate: refusing to rotate without a terminal to confirm at — re-run with --yes\n";
      return 1;
    }
    std::cerr << "Rotating the transport token in " << data_dir.string() << " invalidates every pairing string ever\n"
              << "issued for this gateway. Each client has to be paired again with the new\n"
              << "string from `qz p2p`. The endpoint identity does not change.\n"
              << "Type `rotate` to continue: " << std::flush;
    std::string line;
    bool read = static_cast<bool>(std::getline(std::cin, line));
    if (!read || text::trim(line) != "rotate") {
      std::cerr << "qz token: cancelled, the token is unchanged\n";
      return 1;
    }
  }
  // The data dir holds private chats and secrets: owner-only, whoever made it.
  if (auto made = server::make_data_dir_private(data_dir); !made.ok())
    return fail("qz token: rotate failed: ", made.error());
  auto token = server::mint_token(data_dir / server::token_file);
  if (!token.ok()) return fail("qz token: rotate failed: ", token.error());
  std::cout << *token << "\n" << std::flush;
  std::cerr << "qz token: rotated. Re-pair every client with the string `qz p2p` now prints.\n";
  if (cli::connect_unix(data_dir / "qz.sock").ok()) {
    std::cerr << "qz token: a gateway is serving on this data dir — it is still accepting the old token, and will "
                 "reject the new one, until it is restarted.\n";
  }
  return 0;
}

int run_service(cmd::ServiceAction action) {
  auto done = [&]() -> Result<void> {
    QZ_TRY(auto where, service::where());
    switch (action) {
      case cmd::ServiceAction::install: {
        QZ_TRY(auto exe, service::current_exe());
        return service::install(where, exe);
      }
      case cmd::ServiceAction::uninstall: return service::uninstall(where);
      case cmd::ServiceAction::status: return service::status(where);
    }
    return ok();
  }();
  return done.ok() ? 0 : fail("qz service: error: ", done.error());
}

}  // namespace

rt::awaitable<int> serve(cmd::Serve args) {
  if (args.no_terminal || env_is_one("QZ_NO_TERMINAL")) pty::DISABLED.store(true);
  if (args.no_net || env_is_one("QZ_NO_NET")) net::DISABLED.store(true);
  auto resolved = resolve_data_dir(args.data_dir, true);
  if (!resolved.ok()) co_return fail("qz serve: fatal error: ", resolved.error());
  fsys::path data_dir = std::move(*resolved);
  auto load = [dir = data_dir] { return core::settings::p2p::load_setting(dir); };
  auto setting = co_await rt::spawn_blocking(std::move(load));
  core::settings::p2p::Setting p2p_setting;
  if (setting.ok()) {
    p2p_setting = *setting;
  } else {
    log::warn("qz", "ignoring the P2P setting: " + setting.error().to_string());
  }
  p2p::P2pConfig config;
  config.enabled = args.p2p || p2p_setting.enabled;
  if (config.enabled) {
    auto read_token = [dir = data_dir] { return server::load_or_create_token(dir); };
    auto token = co_await rt::spawn_blocking(std::move(read_token));
    if (!token.ok()) co_return fail("qz serve: cannot read/create token: ", token.error());
    config.token = std::make_shared<const std::string>(std::move(*token));
  }
  config.saved_relays = p2p_setting.relays();
  config.cli_relays = std::move(args.relay_url);
  auto op = app::run_with(std::move(data_dir), std::move(config));
  auto served = co_await std::move(op);
  if (!served.ok()) co_return fail("qz serve: fatal error: ", served.error());
  co_return 0;
}

namespace {

// Blocking command bodies run on the blocking pool; the lambda is a named local because GCC 12 mishandles
// temporaries inside a co_await expression.
template <class F>
rt::awaitable<int> blocking(F fn) {
  auto status = co_await rt::spawn_blocking(std::move(fn));
  co_return status;
}

int run_pipe(const fsys::path& dir) {
  auto result = pipe::run(dir);
  if (!result.ok()) {
    std::cerr << "qz pipe: " << result.error().to_string() << "\n";
    end_process(1);
  }
  end_process(0);
}

int run_ssh_proxy(const fsys::path& socket, const std::string& host) {
  auto result = ssh_proxy::run(socket, host);
  if (!result.ok()) {
    std::cerr << "qz ssh-proxy: " << result.error().message() << "\n";
    end_process(255);
  }
  end_process(0);
}

}  // namespace

rt::awaitable<int> run(Command command) {
  if (auto* c = std::get_if<cmd::Serve>(&command)) {
    cmd::Serve args = std::move(*c);
    auto status = co_await serve(std::move(args));
    co_return status;
  }
  std::function<int()> body;
  if (auto* c = std::get_if<cmd::Token>(&command)) {
    auto dir = resolve_data_dir(c->data_dir);
    if (!dir.ok()) co_return fail(c->rotate ? "qz token: rotate failed: " : "qz token: error: ", dir.error());
    body = [dir = std::move(*dir), rotate = c->rotate, yes = c->yes] {
      return rotate ? token_rotate(dir, yes) : token_print(dir);
    };
  } else if (auto* c = std::get_if<cmd::Pipe>(&command)) {
    auto dir = resolve_data_dir(c->data_dir);
    if (!dir.ok()) {
      fail("qz pipe: ", dir.error());
      end_process(1);
    }
    body = [dir = std::move(*dir)] { return run_pipe(dir); };
  } else if (auto* c = std::get_if<cmd::SshProxy>(&command)) {
    body = [socket = c->socket, host = c->host_id] { return run_ssh_proxy(socket, host); };
  } else if (auto* c = std::get_if<cmd::P2p>(&command)) {
    auto dir = resolve_data_dir(c->data_dir);
    if (!dir.ok()) co_return fail("qz p2p: error: ", dir.error());
    const auto mode = c->enable ? p2p_cli::Mode::enable : c->disable ? p2p_cli::Mode::disable : p2p_cli::Mode::show;
    body = [dir = std::move(*dir), relays = c->relay_url, mode] {
      auto done = p2p_cli::run(dir, relays, mode, {std::cout, std::cerr});
      return done.ok() ? 0 : fail("qz p2p: error: ", done.error());
    };
  } else if (auto* c = std::get_if<cmd::Login>(&command)) {
    auto dir = resolve_data_dir(c->data_dir);
    if (!dir.ok()) co_return fail("qz login: ", dir.error());
    auto ex = co_await boost::asio::this_coro::executor;
    body = [dir = std::move(*dir), label = c->label, ex] {
      auto done = account_cli::login(dir, label, ex);
      return done.ok() ? 0 : fail("qz login: ", done.error());
    };
  } else if (auto* c = std::get_if<cmd::Logout>(&command)) {
    auto dir = resolve_data_dir(c->data_dir);
    if (!dir.ok()) co_return fail("qz logout: ", dir.error());
    auto ex = co_await boost::asio::this_coro::executor;
    body = [dir = std::move(*dir), ex] {
      auto done = account_cli::logout(dir, ex);
      return done.ok() ? 0 : fail("qz logout: ", done.error());
    };
  } else if (auto* c = std::get_if<cmd::Mcp>(&command)) {
    // Tool calls may still be running on threads of their own when the input ends with an error.
    body = [o = mcp::RunOptions{c->as_name, c->title, c->data_dir}]() -> int {
      auto served = mcp::run(o);
      end_process(served.ok() ? 0 : fail("qz mcp: ", served.error()));
    };
  } else if (auto* c = std::get_if<cmd::Service>(&command)) {
    body = [action = c->action] { return run_service(action); };
  } else {
    const auto& given = std::get<cmd::SelfUpdate>(command);
    update::UpdateOpts opts{given.artifact, given.from_self, given.when_idle, given.check, given.version};
    body = [opts = std::move(opts)] { return update::run(opts); };
  }
  auto status = co_await blocking(std::move(body));
  co_return status;
}

}  // namespace qz
