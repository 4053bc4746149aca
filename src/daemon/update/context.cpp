/*
 * Gathers what an update needs from the running process, leaving the timings and the children's
 * environment at their defaults.
 */
#include "daemon/update/context.hpp"

#include "core/paths.hpp"
#include "daemon/cli/service/service.hpp"
#include "daemon/version/version.hpp"
#include "daemon/update/vocab.hpp"

namespace qz::update {

Result<Context> Context::from_environment(Context* partial) {
  Context c;
  c.data_dir = core::data_dir();
  c.dry_run = service::dry_run();
  auto exe = service::current_exe();
  // An executable that cannot be resolved is no failure here: self_exe stays empty, which
  // start_updater tests for.
  if (exe.ok()) c.self_exe = std::move(*exe);
  c.own_version = std::string(version::program);
  c.own_package = std::string(version::package);
  auto dir = service::unit_dir();
  if (!dir.ok()) {
    if (partial) *partial = c;
    return std::move(dir).error();
  }
  c.unit_dir = std::move(*dir);
  return c;
}

}  // namespace qz::update
