#pragma once
// A fixture whose engine (EngineTest or one built on it) is replaced, before the test runs, by one over the
// same data dir and database with `qz serve`'s collaboration hooks, and collaboration's parts over it; this
// machine's id is "m-here".

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "daemon/collab/hooks/engine_hooks.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/collab/parts_over.hpp"
#include "daemon/app/stores.hpp"

namespace qz::collab::testing {

template <class Base>
class WithCollab : public Base {
 protected:
  WithCollab() {
    std::ofstream(this->dir.path() / "machine.id") << "m-here\n";
    auto made =
        std::make_shared<EngineHooks>(this->dir.path(), std::make_shared<core::db::MessageStore>(this->db), false);
    this->ports = engine::Ports{};
    EngineHooks::plug(made, this->ports);
    auto e = engine::Engine::create(this->ex(), this->dir.path(), app::engine_stores(this->db),
                                    app::engine_ports(this->ports));
    EXPECT_TRUE(e.ok());
    this->engine = *e;
    collab = made->collab();
    parts = parts_over(collab, this->engine, this->db, made);
  }

  std::shared_ptr<Collab> collab;
  // Collaboration's parts over the replaced engine.
  PartsPtr parts;
};

}  // namespace qz::collab::testing
