/*
 * Puts a default-made port in five of the slots when empty; notifications, setups and observers
 * pass through as given.
 */
#include "daemon/engine/neighbours/ports.hpp"

namespace qz::engine {

namespace {

template <class Port>
void fill(std::shared_ptr<Port>& port) {
  if (!port) port = std::make_shared<Port>();
}

}  // namespace

Ports Ports::completed() && {
  fill(harness);
  fill(accounts);
  fill(collab);
  fill(terminals);
  fill(presentation);
  return std::move(*this);
}

}  // namespace qz::engine
