#pragma once
// The daemon's harness port: the adapter families it was given (none: the port's default, which starts no
// harness) and the model catalogs, whose probe for a chat made on request starts at once.

#include <memory>

#include "daemon/engine/neighbours/harness.hpp"
#include "support/rt/types.hpp"

namespace qz::harness_models {
class Catalogs;
}

namespace qz::app {

class HarnessPort final : public engine::HarnessPort {
 public:
  // `catalogs` none: nothing is refreshed.
  HarnessPort(rt::Executor ex, std::shared_ptr<harness_models::Catalogs> catalogs,
              std::shared_ptr<const adapters::harness::Families> families);

  std::shared_ptr<const adapters::harness::Families> families() override;
  void refresh_models(const protocol::session::SessionMeta& chat) override;

 private:
  const rt::Executor ex_;
  const std::shared_ptr<harness_models::Catalogs> catalogs_;
  // Made once per engine: what the adapters keep between chats is the engine's.
  const std::shared_ptr<const adapters::harness::Families> families_;
};

}  // namespace qz::app
