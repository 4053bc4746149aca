#pragma once
// Parameter records of the loopback and listening-port methods (`net.connect`, `port.list`).

#include <cstdint>
#include <optional>

#include "support/json/codec.hpp"

namespace qz::protocol::params {

struct PortParams {
  std::uint16_t port = 0;
};
QZ_JSON_RECORD(PortParams, (port), .closed())

struct ListParams {
  std::optional<std::uint64_t> since;    // the `rev` the client already holds
  std::optional<std::uint32_t> wait_ms;  // how long it will wait for a newer one
};
QZ_JSON_RECORD(ListParams, (since, wait_ms), .closed())

}  // namespace qz::protocol::params

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_READER(qz::protocol::params::PortParams)
QZ_JSON_SHARED_READER(qz::protocol::params::ListParams)
