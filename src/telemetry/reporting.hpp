#pragma once
// Crash reporting to a service of the Sentry protocol. Started once by `qz serve`; error-level log events
// become reports; every report is dropped while the user's switch is off and scrubbed otherwise;
// breadcrumbs and spans are never sent.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"
#include "support/log.hpp"

namespace qz::telemetry {

struct StartOptions {
  std::string release;                    // "qz@" + version
  std::optional<std::string> install_id;  // none when no id could be made
  std::string dsn;                        // fixed at build time; may be empty
  std::string environment;                // environment_name(version)
  bool enabled = false;                   // the initial switch
};

std::string release_name(std::string_view version);
// "development" for a version longer than three characters ending in ".dev", else "production".
std::string environment_name(std::string_view version);

class Client;

// While alive, the client is bound to the process-wide hub; dropping it closes the client, waiting at
// most the shutdown limit for queued reports.
class ClientGuard {
 public:
  explicit ClientGuard(std::shared_ptr<Client> client);
  ClientGuard(ClientGuard&&) noexcept;
  ClientGuard& operator=(ClientGuard&&) noexcept;
  ~ClientGuard();

  // Waits until every queued report was sent (or given up on), at most `limit`; true when drained.
  bool flush(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Client> client_;
};

inline constexpr std::chrono::milliseconds shutdown_limit{2000};

// Starts reporting; absent (and no state touched) when the DSN is blank or does not parse.
std::optional<ClientGuard> init(const StartOptions& options);

// The logging layer that turns error-level events into reports (installed with log::set_error_hook);
// without a bound client its reports go nowhere.
std::function<void(const log::Record&)> tracing_layer();

// Hands a report to the bound client (through the before-send hook); nothing happens without one.
void capture_event(json::Value event);

}  // namespace qz::telemetry
