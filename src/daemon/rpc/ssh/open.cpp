#include "daemon/rpc/ssh/open.hpp"

#include "daemon/ssh/serve.hpp"
#include "daemon/ssh/server.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "daemon/wire/upgrade.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::ssh {

namespace {

rt::awaitable<wire::UpgradeEnd> open_and_serve(wire::LocalSite& site, wire::Request request) {
  const std::filesystem::path data_dir = site.data_dir();
  if (data_dir.empty()) {
    auto op = site.refuse(request.id, wire::kInternal, std::string(qz::ssh::kTerminalOff));
    co_await std::move(op);
    co_return wire::UpgradeEnd::next_frame;
  }
  auto open_op = rt::spawn_blocking([dir = data_dir] { return qz::ssh::open(dir); });
  Result<qz::ssh::Opened> opened = co_await std::move(open_op);
  if (!opened.ok()) {
    const wire::RpcError refused = wire::into_rpc_error(opened.error());
    auto op = site.refuse(request.id, refused.code, refused.message);
    co_await std::move(op);
    co_return wire::UpgradeEnd::next_frame;
  }
  qz::ssh::Opened ok = std::move(opened).value();
  auto up = site.upgrade(request.id, json::Value{{"ok", true}});
  auto stream = co_await std::move(up);
  if (!stream) co_return wire::UpgradeEnd::upgraded;  // the slot goes back with `ok`
  auto serving = qz::ssh::serve(std::move(ok.settings), std::move(ok.slot), std::move(stream->reader),
                                std::move(stream->writer), site.ports(), site.conn_id());
  co_await std::move(serving);
  co_return wire::UpgradeEnd::upgraded;
}

class Open final : public wire::Upgrade {
 public:
  std::optional<rt::awaitable<wire::UpgradeEnd>> serve(wire::LocalSite& site, wire::Request& request) const override {
    return open_and_serve(site, std::move(request));
  }
};

}  // namespace

const wire::Upgrade& open_upgrade() {
  static const Open handler;
  return handler;
}

}  // namespace qz::rpc::ssh
