#include "daemon/app/harness_port.hpp"

#include "daemon/harness/models/catalogs.hpp"

namespace qz::app {

HarnessPort::HarnessPort(rt::Executor ex, std::shared_ptr<harness_models::Catalogs> catalogs,
                         std::shared_ptr<const adapters::harness::Families> families)
    : ex_(std::move(ex)), catalogs_(std::move(catalogs)), families_(std::move(families)) {}

std::shared_ptr<const adapters::harness::Families> HarnessPort::families() {
  return families_ ? families_ : engine::HarnessPort::families();
}

void HarnessPort::refresh_models(const protocol::session::SessionMeta& chat) {
  if (catalogs_) catalogs_->refresh_for(ex_, chat);
}

}  // namespace qz::app
