#include "sys/power.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <variant>

#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::sys {

namespace {

// The few sd-bus entry points we call, declared here because the library is opened at run time.
struct sd_bus;
struct sd_bus_message;
struct sd_bus_error {
  const char* name;
  const char* message;
  int need_free;
};

struct SystemdApi {
  int (*open_system)(sd_bus**);
  int (*call_method)(sd_bus*, const char*, const char*, const char*, const char*, sd_bus_error*, sd_bus_message**,
                     const char*, ...);
  int (*message_read)(sd_bus_message*, const char*, ...);
  void (*error_free)(sd_bus_error*);
  sd_bus_message* (*message_unref)(sd_bus_message*);
  sd_bus* (*flush_close_unref)(sd_bus*);
};

std::variant<SystemdApi, std::string> load_systemd(const char* library) {
  void* lib = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return std::string("libsystemd is not available on this system");
  SystemdApi api{};
  auto sym = [&](const char* name, auto& slot) -> bool {
    void* p = ::dlsym(lib, name);
    if (!p) return false;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
    return true;
  };
  // The library handle is never closed: the table stays valid for the life of the process.
  const char* missing = nullptr;
  if (!sym("sd_bus_open_system", api.open_system)) missing = "sd_bus_open_system";
  else if (!sym("sd_bus_call_method", api.call_method)) missing = "sd_bus_call_method";
  else if (!sym("sd_bus_message_read", api.message_read)) missing = "sd_bus_message_read";
  else if (!sym("sd_bus_error_free", api.error_free)) missing = "sd_bus_error_free";
  else if (!sym("sd_bus_message_unref", api.message_unref)) missing = "sd_bus_message_unref";
  else if (!sym("sd_bus_flush_close_unref", api.flush_close_unref)) missing = "sd_bus_flush_close_unref";
  if (missing) return std::string(missing) + " is not available in this libsystemd";
  return api;
}

class LogindBus final : public InhibitBus {
 public:
  Result<int> inhibit(const std::string& what, const std::string& who, const std::string& why,
                      const std::string& mode) override {
    static const std::variant<SystemdApi, std::string> api = load_systemd("libsystemd.so.0");
    if (const auto* err = std::get_if<std::string>(&api)) return Error(ErrorKind::unavailable, *err);
    const SystemdApi& sd = std::get<SystemdApi>(api);

    sd_bus* bus = nullptr;
    if (int r = sd.open_system(&bus); r < 0) return Error::from_errno("logind Inhibit failed (system bus)", -r);
    sd_bus_error error{nullptr, nullptr, 0};
    sd_bus_message* reply = nullptr;
    int r = sd.call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", &error, &reply, "ssss", what.c_str(), who.c_str(), why.c_str(), mode.c_str());
    Result<int> out = Error(ErrorKind::other, "logind Inhibit failed");
    if (r < 0) {
      std::string detail = error.name ? error.name : "";
      if (error.message) detail += std::string(detail.empty() ? "" : ": ") + error.message;
      out = Error(ErrorKind::other, "logind Inhibit failed (" + detail + ")");
    } else {
      int fd = -1;
      if (sd.message_read(reply, "h", &fd) >= 0 && fd >= 0) {
        // The reply owns its descriptor; keep our own close-on-exec copy.
        int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (own >= 0) out = own;
        else out = Error::from_errno("logind Inhibit failed (dup)", errno);
      } else {
        out = Error(ErrorKind::other, "logind Inhibit failed (no descriptor in the reply)");
      }
    }
    if (reply) sd.message_unref(reply);
    sd.error_free(&error);
    sd.flush_close_unref(bus);
    return out;
  }
};

}  // namespace

std::optional<std::string> try_load_systemd(const char* library) {
  auto r = load_systemd(library);
  if (auto* err = std::get_if<std::string>(&r)) return *err;
  return std::nullopt;
}

InhibitBus& system_inhibit_bus() {
  static LogindBus bus;
  return bus;
}

Result<Hold> hold(std::string_view reason, InhibitBus& bus) {
  std::string why(reason);
  for (char& c : why)
    if (c == '\0') c = ' ';
  auto fd = bus.inhibit("idle", "qz", why, "block");
  if (!fd) return std::move(fd).error();
  return Hold(*fd);
}

namespace {

// The first line of a small file, trimmed; empty when it cannot be read. read_file opens close-on-exec,
// unlike a stream, so no child spawned meanwhile inherits the descriptor.
std::string read_line(const std::filesystem::path& p) {
  auto content = read_file(p);
  if (!content) return {};
  std::string_view s = *content;
  return std::string(text::trim(s.substr(0, s.find('\n'))));
}

}  // namespace

std::optional<bool> power_source(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  bool mains_online = false, mains_offline = false, discharging = false, battery = false;
  for (const auto& entry : it) {
    const auto& dir = entry.path();
    std::string type = read_line(dir / "type");
    if (type == "Mains" || type.rfind("USB", 0) == 0) {
      std::string online = read_line(dir / "online");
      if (online == "1") mains_online = true;
      else if (online == "0") mains_offline = true;
    } else if (type == "Battery" || type == "UPS") {
      // Batteries of peripherals (mice, keyboards) say nothing about this machine.
      if (read_line(dir / "scope") == "Device") continue;
      battery = true;
      if (read_line(dir / "status") == "Discharging") discharging = true;
    }
  }
  if (mains_online) return false;
  if (discharging || (battery && mains_offline)) return true;
  return std::nullopt;
}

}  // namespace qz::sys
