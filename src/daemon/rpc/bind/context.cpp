#include "daemon/rpc/bind/context.hpp"

#include <stdexcept>

#include "daemon/areas/areas.hpp"
#include "daemon/collab/parts.hpp"
#include "daemon/engine/engine.hpp"

namespace qz::rpc {

Services Services::over(std::shared_ptr<::qz::engine::Engine> engine) {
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
std::shared_ptr<::qz::engine::Engine> Services::get<::qz::engine::Engine>() const {
  return engine;
}
template <>
std::shared_ptr<::qz::areas::Areas> Services::get<::qz::areas::Areas>() const {
  return areas;
}
template <>
std::shared_ptr<::qz::skills::Skills> Services::get<::qz::skills::Skills>() const {
  return areas ? areas->skills() : nullptr;
}
template <>
std::shared_ptr<::qz::slack::Slack> Services::get<::qz::slack::Slack>() const {
  return areas ? areas->slack() : nullptr;
}
template <>
std::shared_ptr<::qz::harness::Logins> Services::get<::qz::harness::Logins>() const {
  return areas ? areas->logins() : nullptr;
}
template <>
std::shared_ptr<::qz::harness_install::Installs> Services::get<::qz::harness_install::Installs>() const {
  return areas ? areas->installs() : nullptr;
}
template <>
std::shared_ptr<::qz::harness_models::Catalogs> Services::get<::qz::harness_models::Catalogs>() const {
  return areas ? areas->catalogs() : nullptr;
}
template <>
std::shared_ptr<::qz::harness_status::Detection> Services::get<::qz::harness_status::Detection>() const {
  return areas ? areas->detection() : nullptr;
}
template <>
std::shared_ptr<const ::qz::collab::Parts> Services::get<const ::qz::collab::Parts>() const {
  return collab;
}
template <>
std::shared_ptr<::qz::collab::Collab> Services::get<::qz::collab::Collab>() const {
  return collab ? collab->collab : nullptr;
}
template <>
std::shared_ptr<::qz::tasks::TaskRunner> Services::get<::qz::tasks::TaskRunner>() const {
  return tasks;
}
template <>
std::shared_ptr<::qz::account::Account> Services::get<::qz::account::Account>() const {
  return account;
}
template <>
std::shared_ptr<::qz::push::Devices> Services::get<::qz::push::Devices>() const {
  return push;
}

void Outcome::tree() const {
  if (!text_) return;
  auto parsed = json::parse(text_->str());
  // The text is the daemon's own writing: failing to read it back is a fault of ours.
  if (!parsed.ok())
    throw std::logic_error("a result written as text does not read back: " + parsed.error().to_string());
  result_ = std::move(*parsed);
  text_.reset();
}

}  // namespace qz::rpc
