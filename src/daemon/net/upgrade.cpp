#include "daemon/net/upgrade.hpp"

#include "daemon/net/connect.hpp"
#include "daemon/wire/upgrade.hpp"

namespace qz::net {

namespace {

// A refused dial ends the connection once its answer (and what was queued before it) is written.
template <class R, class W>
rt::awaitable<wire::UpgradeEnd> relay(wire::UpgradeSite<R, W>& site, wire::Request request) {
  auto dial = connect(std::move(request.params), site.ports());
  Dialled dialled = co_await std::move(dial);
  if (!dialled.ok()) {
    auto op = site.refuse(request.id, dialled.error.code, dialled.error.message);
    co_await std::move(op);
    co_return wire::UpgradeEnd::close;
  }
  auto up = site.upgrade(request.id, json::Value{{"ok", true}});
  auto stream = co_await std::move(up);
  if (!stream) co_return wire::UpgradeEnd::upgraded;  // the TCP stream closes with `dialled`
  auto relaying = serve_tcp(std::move(stream->reader), std::move(stream->writer), std::move(*dialled.socket),
                            site.conn_id(), dialled.port);
  co_await std::move(relaying);
  co_return wire::UpgradeEnd::upgraded;
}

// A stream served in place is relayed as it is, without a socket pair between it and the TCP stream.
class Connect final : public wire::Upgrade {
 public:
  std::optional<rt::awaitable<wire::UpgradeEnd>> serve(wire::LocalSite& site, wire::Request& request) const override {
    return relay(site, std::move(request));
  }
  std::optional<rt::awaitable<wire::UpgradeEnd>> serve(wire::InPlaceSite& site, wire::Request& request) const override {
    return relay(site, std::move(request));
  }
};

}  // namespace

const wire::Upgrade& connect_upgrade() {
  static const Connect handler;
  return handler;
}

}  // namespace qz::net
