#pragma once
// Keeping the machine from idle sleep while agents work (a logind "idle" inhibitor taken over D-Bus, with
// libsystemd opened at run time), and whether it runs on battery.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.hpp"
#include "sys/fd.hpp"

namespace qz::sys {

// The bus call behind hold(); tests replace it. Answers the inhibitor descriptor, owned by the caller.
class InhibitBus {
 public:
  virtual ~InhibitBus() = default;
  virtual Result<int> inhibit(const std::string& what, const std::string& who, const std::string& why,
                              const std::string& mode) = 0;
};

// logind through libsystemd, loaded once per process; a failed load is not retried.
InhibitBus& system_inhibit_bus();

// A held inhibitor; dropping it releases the hold.
class Hold {
 public:
  explicit Hold(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Takes the hold, named by `reason` (zero bytes become spaces). Fails with kind unavailable and the load
// error text when libsystemd cannot be used, or kind other with "logind Inhibit failed (...)".
Result<Hold> hold(std::string_view reason, InhibitBus& bus = system_inhibit_bus());

// The load of the libsystemd functions from `library`: empty on success, else the error text
// ("libsystemd is not available on this system", "<function> is not available in this libsystemd").
std::optional<std::string> try_load_systemd(const char* library);

// True on battery, false on mains power, absent when undetermined, read from the power-supply class folder.
std::optional<bool> power_source(const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace qz::sys
