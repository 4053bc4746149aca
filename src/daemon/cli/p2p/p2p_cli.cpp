#include "daemon/cli/p2p/p2p_cli.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/settings/p2p_setting.hpp"
#include "daemon/cli/account/cli.hpp"
#include "daemon/p2p/identity.hpp"
#include "daemon/p2p/pairing.hpp"
#include "daemon/server/token.hpp"
#include "daemon/cli/service/service.hpp"
#include "daemon/update/client.hpp"
#include "daemon/update/swap.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"

namespace qz::p2p_cli {

namespace fsys = std::filesystem;
namespace setting_file = core::settings::p2p;

namespace {

std::string joined(const std::vector<p2p::RelayUrl>& relays) {
  std::string out;
  for (const auto& relay : relays) out += (out.empty() ? "" : ", ") + relay.text;
  return out;
}

// Lines of a child's output, decoded, without their line ends.
std::vector<std::string> lines_of(std::string_view bytes) {
  std::vector<std::string> out;
  const std::string text = text::lossy_utf8(bytes);
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

enum class Asked { no_daemon, unknown_method, failed, answered };
struct Status {
  Asked asked = Asked::failed;
  json::Value answer;
  std::string failure;
};

Status ask_status(const fsys::path& socket) {
  auto called = update::call(socket, "system.status", json::Value::object());
  if (auto* answer = std::get_if<json::Value>(&called)) return {Asked::answered, std::move(*answer), {}};
  const auto& err = std::get<update::CallErr>(called);
  if (err.kind == update::CallErr::Kind::Connect) return {Asked::no_daemon, {}, err.display()};
  if (err.kind == update::CallErr::Kind::Rpc && err.code == -32601) return {Asked::unknown_method, {}, err.display()};
  return {Asked::failed, {}, err.display()};
}

// The daemon's listener state, when the answer says it.
std::optional<bool> listening(const json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("p2p");
  if (it == answer.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

Result<void> restart(const fsys::path& data_dir, bool wanted_on, const std::vector<p2p::RelayUrl>& relays,
                     const Io& io) {
  const std::string action = wanted_on ? "start" : "stop";
  auto units = service::unit_dir();
  std::optional<service::ServiceDataDir> svc;
  if (units) svc = service::installed_data_dir(*units);
  if (!svc) {
    io.err << "qz p2p: the gateway on " << data_dir.native()
           << " is not a qz service — restart its `qz serve` for the P2P listener to " << action << "\n";
    return ok();
  }
  auto exe = service::installed_exe(*units);
  std::error_code ec;
  if (!exe || (static_cast<void>(fsys::status(*exe, ec)), ec)) {
    io.err << "qz p2p: the qz service names a binary that no longer exists — restart the gateway yourself for the "
              "P2P listener to "
           << action << "\n";
    return ok();
  }
  if (!update::same_file(svc->data_dir, data_dir)) {
    io.err << "qz p2p: the qz service serves " << svc->data_dir.native() << ", not " << data_dir.native()
           << " — restart the gateway on " << data_dir.native() << " yourself for the P2P listener to " << action
           << "\n";
    return ok();
  }
  io.err << "qz p2p: restarting the qz service so the P2P listener can " << action << "\n";
  sys::Command install;
  install.program = exe->native();
  install.args = {"service", "install"};
  // The reinstalled service keeps the data dir its unit names.
  install.drop_inherited = [](std::string_view name) { return name == "QZ_DATA_DIR"; };
  if (svc->env_value) install.env.emplace_back("QZ_DATA_DIR", *svc->env_value);
  auto done = sys::run_command(install);
  if (!done) return std::move(done).error().context("running `" + exe->native() + " service install`");
  for (const auto& line : lines_of(done->out)) io.err << "  " << line << "\n";
  if (!done->success())
    return Error("the setting is saved, but restarting the service failed: `" + exe->native() +
                 " service install` exited with " + sys::exit_status_text(*done) + ": " +
                 std::string(text::trim(text::lossy_utf8(done->err))));
  if (service::dry_run()) {
    io.err << "qz p2p: dry run — not waiting for the gateway\n";
    return ok();
  }
  const fsys::path socket = data_dir / "qz.sock";
  const auto deadline = std::chrono::steady_clock::now() + io.back_within;
  for (;;) {
    auto status = ask_status(socket);
    if (status.asked == Asked::unknown_method) return ok();
    if (status.asked == Asked::answered) {
      auto on = listening(status.answer);
      if (!on || (*on == wanted_on && !(*on && listens_elsewhere(status.answer, relays)))) {
        io.err << "qz p2p: gateway is back\n";
        return ok();
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      io.err << "qz p2p: the gateway did not come back within "
             << std::chrono::duration_cast<std::chrono::seconds>(io.back_within).count()
             << "s — check `qz service status`\n";
      return ok();
    }
    std::this_thread::sleep_for(io.pause);
  }
}

}  // namespace

bool listens_elsewhere(const json::Value& status, const std::vector<p2p::RelayUrl>& relays) {
  if (!status.is_object()) return false;
  std::vector<std::string> texts;
  if (auto many = status.find("p2p_relays"); many != status.end() && many->is_array()) {
    for (const auto& item : *many)
      if (item.is_string()) texts.push_back(item.get<std::string>());
  } else if (auto one = status.find("p2p_relay"); one != status.end() && one->is_string()) {
    texts.push_back(one->get<std::string>());
  } else {
    return false;
  }
  auto parsed = p2p::parse_relays(texts);
  if (!parsed) return true;
  if (parsed->size() != relays.size()) return true;
  return std::any_of(parsed->begin(), parsed->end(), [&](const p2p::RelayUrl& r) {
    return std::find(relays.begin(), relays.end(), r) == relays.end();
  });
}

Result<void> apply(const fsys::path& data_dir, bool wanted_on, bool changed, const std::vector<p2p::RelayUrl>& relays,
                   const Io& io) {
  const fsys::path socket = data_dir / "qz.sock";
  auto status = ask_status(socket);
  switch (status.asked) {
    case Asked::no_daemon: return ok();
    case Asked::unknown_method: break;
    case Asked::failed:
      io.err << "qz p2p: the gateway on " << socket.native() << " did not answer system.status (" << status.failure
             << ")\n";
      break;
    case Asked::answered:
      if (auto on = listening(status.answer)) {
        bool listens = *on;
        if (listens && wanted_on && listens_elsewhere(status.answer, relays)) {
          io.err << "qz p2p: the gateway listens on other relays; moving it to " << joined(relays) << "\n";
          listens = false;
        }
        if (listens != wanted_on) return restart(data_dir, wanted_on, relays, io);
        return ok();
      }
      break;
  }
  if (changed) return restart(data_dir, wanted_on, relays, io);
  return ok();
}

Result<void> run(const fsys::path& data_dir, const std::vector<std::string>& relay_values, Mode mode, const Io& io) {
  QZ_TRY(const auto loaded, setting_file::load_setting(data_dir));
  auto setting = loaded;
  std::vector<std::string> values;
  for (const auto& value : relay_values)
    if (auto trimmed = text::trim(value); !trimmed.empty()) values.emplace_back(trimmed);
  if (!values.empty()) {
    if (std::find(values.begin(), values.end(), "default") != values.end()) {
      if (values.size() > 1)
        return Error(ErrorKind::invalid_params, "--relay-url default cannot be combined with relay urls");
      setting.set_relays({});
    } else {
      QZ_TRY(auto parsed, p2p::parse_relays(values));
      setting.set_relays(p2p::relay_texts(parsed));
    }
  }
  if (mode == Mode::enable) setting.enabled = true;
  if (mode == Mode::disable) setting.enabled = false;
  if (!(setting == loaded)) { QZ_TRY_VOID(setting_file::save_setting(data_dir, setting)); }
  QZ_TRY(auto resolved, p2p::resolve_relay({}, setting.relays()));
  if (mode != Mode::show || setting.relays() != loaded.relays()) {
    QZ_TRY_VOID(apply(data_dir, setting.enabled, setting.enabled != loaded.enabled, resolved.relays, io));
  }
  if (mode == Mode::disable) {
    io.out << "p2p disabled for " << data_dir.native() << "\n" << std::flush;
    return ok();
  }
  QZ_TRY(auto key, p2p::load_or_create_secret(data_dir));
  QZ_TRY(auto token, server::load_or_create_token(data_dir));
  io.out << "endpoint id: " << key.endpoint_id() << "\n";
  for (const auto& relay : resolved.relays) io.out << "relay:       " << relay.text << "\n";
  io.out << "relay from:  " << p2p::relay_source_name(resolved.source) << "\n";
  io.out << "linked:      " << account_cli::linked_summary(data_dir) << "\n";
  io.out << "token:       " << token << "\n";
  io.out << "\npairing string (paste into the Quillory client):\n";
  io.out << p2p::pairing_string(key.public_key, resolved.relays, token) << "\n" << std::flush;
  if (p2p::is_default_relay(resolved.relays))
    io.err << "Pair it from a signed-in Quillory app to activate the relay.\n" << std::flush;
  return ok();
}

}  // namespace qz::p2p_cli
