#pragma once
// A fixture whose engine (EngineTest or one built on it) is replaced, before the test runs, by one over the
// same data dir and database with `qz serve`'s collaboration hooks; this machine's id is "m-here".

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "daemon/collab/hooks/engine_hooks.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/engine/engine.hpp"

namespace qz::collab::testing {

template <class Base>
class WithCollab : public Base {
 protected:
  WithCollab() {
    std::ofstream(this->dir.path() / "machine.id") << "m-here\n";
    auto made = std::make_shared<EngineHooks>(this->dir.path(), this->engine->db(), false);
    this->ports = engine::Ports{};
    EngineHooks::plug(made, this->ports);
    auto e = engine::Engine::create(this->ex(), this->dir.path(), this->engine->db(), this->ports);
    EXPECT_TRUE(e.ok());
    this->engine = *e;
    collab = made->collab();
  }

  std::shared_ptr<Collab> collab;
};

}  // namespace qz::collab::testing
