#include "daemon/rpc/bind/context.hpp"

#include <stdexcept>

#include "daemon/areas/areas.hpp"
#include "daemon/collab/parts.hpp"
#include "daemon/engine/engine.hpp"

namespace qz::rpc {

Services Services::over(std::shared_ptr<engine::Engine> engine) {
  Services s;
  if (engine) {
    s.subs = engine->subs();
    s.peers = engine->peers();
    s.ports = engine->ports();
    s.data_dir = engine->data_dir();
  }
  s.engine = std::move(engine);
  return s;
}

template <>
std::shared_ptr<engine::Engine> Services::get<engine::Engine>() const {
  return engine;
}
template <>
std::shared_ptr<areas::Areas> Services::get<areas::Areas>() const {
  return areas;
}
template <>
std::shared_ptr<skills::Skills> Services::get<skills::Skills>() const {
  return areas ? areas->skills() : nullptr;
}
template <>
std::shared_ptr<slack::Slack> Services::get<slack::Slack>() const {
  return areas ? areas->slack() : nullptr;
}
template <>
std::shared_ptr<harness::Logins> Services::get<harness::Logins>() const {
  return areas ? areas->logins() : nullptr;
}
template <>
std::shared_ptr<harness_install::Installs> Services::get<harness_install::Installs>() const {
  return areas ? areas->installs() : nullptr;
}
template <>
std::shared_ptr<harness_models::Catalogs> Services::get<harness_models::Catalogs>() const {
  return areas ? areas->catalogs() : nullptr;
}
template <>
std::shared_ptr<harness_status::Detection> Services::get<harness_status::Detection>() const {
  return areas ? areas->detection() : nullptr;
}
template <>
std::shared_ptr<const collab::Parts> Services::get<const collab::Parts>() const {
  return collab;
}
template <>
std::shared_ptr<collab::Collab> Services::get<collab::Collab>() const {
  return collab ? collab->collab : nullptr;
}
template <>
std::shared_ptr<tasks::TaskRunner> Services::get<tasks::TaskRunner>() const {
  return tasks;
}
template <>
std::shared_ptr<account::Account> Services::get<account::Account>() const {
  return account;
}
template <>
std::shared_ptr<push::Devices> Services::get<push::Devices>() const {
  return push;
}

void Outcome::tree() const {
  if (!text_) return;
  auto parsed = json::parse(text_->str());
  // The text is the daemon's own writing: failing to read it back is a fault of ours.
  if (!parsed.ok()) throw std::logic_error("a result written as text does not read back: " + parsed.error().to_string());
  result_ = std::move(*parsed);
  text_.reset();
}

}  // namespace qz::rpc
