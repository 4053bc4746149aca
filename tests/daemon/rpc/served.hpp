#pragma once
// What a test's requests reach, as the daemon's assembly hands them to the method table: the engine with
// its parts and the phones over the test's database. A test adds the other services it has.

#include <memory>

#include "core/db/db.hpp"
#include "core/db/push.hpp"
#include "daemon/push/devices.hpp"
#include "daemon/rpc/bind/context.hpp"

namespace qz::rpc::testing {

inline Services served(std::shared_ptr<engine::Engine> engine, std::shared_ptr<core::db::Db> db) {
  auto s = Services::over(std::move(engine));
  if (db) s.push = std::make_shared<::qz::push::Devices>(std::make_shared<core::db::PushStore>(std::move(db)));
  return s;
}

inline ServicesPtr served_ptr(std::shared_ptr<engine::Engine> engine, std::shared_ptr<core::db::Db> db) {
  return std::make_shared<const Services>(served(std::move(engine), std::move(db)));
}

}  // namespace qz::rpc::testing
