#include "daemon/update/context.hpp"

#include "core/paths.hpp"
#include "daemon/service/service.hpp"
#include "daemon/version.hpp"
#include "daemon/update/vocab.hpp"

namespace qz::update {

Result<Context> Context::from_environment() {
  Context c;
  c.data_dir = core::data_dir();
  QZ_TRY(c.unit_dir, service::unit_dir());
  c.dry_run = service::dry_run();
  auto exe = service::current_exe();
  if (exe.ok()) c.self_exe = std::move(*exe);
  c.own_version = std::string(version::program);
  c.own_package = std::string(version::package);
  return c;
}

}  // namespace qz::update
