#pragma once
// `qz serve`: one daemon on one data dir, from start-up to the signal that ends it. Here its services
// (daemon.hpp) are built and wired, in the order of the steps below; the local socket and its connections
// are the server's.
//
// Start-up, in this order (a failing step ends it with its error; later steps do not run):
//   raise the open-file limit; create the data dir owner-only; lock qz.lock; probe qz.sock; open qz.sqlite3;
//   stop harnesses a previous run left behind; build the engine and load its chats; start the background
//   loops; open the task runner (tasks.lock), settle what the last run left and resume queued tasks; bind
//   qz.sock owner-only; log "qz serve listening"; start P2P when asked; accept connections.
// Shutdown: the first SIGTERM or SIGINT ends the accept loop, stops the engine, ends the connections and
// waits out the grace of the process groups their SSH sessions started; qz.sock is removed and run_with
// returns. A second signal during the teardown removes qz.sock and ends the process with status 1.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/engine/neighbours/ports.hpp"
#include "daemon/p2p/config.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::app {

struct Daemon;

inline constexpr std::string_view lock_file = "qz.lock";
inline constexpr std::string_view socket_file = "qz.sock";
inline constexpr std::string_view db_file = "qz.sqlite3";

// The engine-side parts of start-up and shutdown, over the daemon's services (daemon.hpp). An empty part is
// one this build does not have, and its step does not run.
struct ServeParts {
  // Makes the services beside the engine (its ports to the harness adapters, collaboration and its other
  // neighbours) into the daemon and answers the engine's ports. Empty: the engine's defaults, which start no
  // harness, and no service beside it. Blocks: runs on the blocking pool.
  std::function<engine::Ports(Daemon&)> neighbours;
  // Loads the stored chats into the engine. Blocks: runs on the blocking pool.
  std::function<Result<void>(Daemon&)> rehydrate;
  // Starts collaboration delivery and the engine's background loops; returns at once.
  std::function<void(Daemon&)> start_loops;
  // Stops every live harness; never fails.
  std::function<rt::awaitable<void>(std::shared_ptr<Daemon>)> stop_all;
  std::chrono::milliseconds accept_error_pause{100};
};

// The parts this build has.
ServeParts built_parts();

// Runs the daemon on `data_dir` until it is told to stop. Success after an orderly shutdown; the first
// start-up failure with its chain of context phrases. Never returns after a second signal.
rt::awaitable<Result<void>> run_with(std::filesystem::path data_dir, std::optional<p2p::P2pConfig> config,
                                     ServeParts parts = built_parts());

}  // namespace qz::app
