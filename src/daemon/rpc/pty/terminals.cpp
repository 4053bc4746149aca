#include "daemon/rpc/pty/terminals.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/context.hpp"
#include "daemon/pty/persistent/serve.hpp"
#include "daemon/pty/serve.hpp"
#include "daemon/switches/switches.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "daemon/wire/upgrade.hpp"
#include "protocol/params/terminal.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::pty {

namespace {

namespace pp = protocol::params;
namespace persistent = ::qz::pty::persistent;

constexpr std::int64_t kInvalidParams = -32602;

// The params as the method's record, or the refusal answered (the connection reads on).
template <class P>
rt::awaitable<std::optional<P>> read(wire::LocalSite& site, wire::Request request) {
  auto read = json::from_tree<P>(request.params);
  if (read.ok()) co_return std::move(read).value();
  auto refusing = site.refuse(request.id, kInvalidParams, "invalid params: " + read.error().to_string());
  co_await std::move(refusing);
  co_return std::nullopt;
}

rt::awaitable<wire::UpgradeEnd> open(wire::LocalSite& site, wire::Request request) {
  auto reading = read<pp::PtyOpenParams>(site, request);
  std::optional<pp::PtyOpenParams> p = co_await std::move(reading);
  if (!p) co_return wire::UpgradeEnd::next_frame;
  auto opening = rt::spawn_blocking([p = *p] { return ::qz::pty::open_in(p, ::qz::pty::open_dir(p.cwd)); });
  std::variant<::qz::pty::Terminal, std::string> opened = co_await std::move(opening);
  if (auto* refused = std::get_if<std::string>(&opened)) {
    auto refusing = site.refuse(request.id, wire::kInternal, std::move(*refused));
    co_await std::move(refusing);
    co_return wire::UpgradeEnd::next_frame;
  }
  auto& terminal = std::get<::qz::pty::Terminal>(opened);
  auto up = site.upgrade(request.id, json::Value{{"shell", terminal.shell()}});
  auto stream = co_await std::move(up);
  // Without a stream the terminal is dropped, which ends its shell.
  if (!stream) co_return wire::UpgradeEnd::upgraded;
  auto serving =
      ::qz::pty::serve(std::move(stream->reader), std::move(stream->writer), std::move(terminal), site.conn_id());
  co_await std::move(serving);
  co_return wire::UpgradeEnd::upgraded;
}

rt::awaitable<wire::UpgradeEnd> attach(wire::LocalSite& site, wire::Request request) {
  auto reading = read<pp::PtyAttachParams>(site, request);
  std::optional<pp::PtyAttachParams> p = co_await std::move(reading);
  if (!p) co_return wire::UpgradeEnd::next_frame;
  auto services = site.services();
  auto engine = services ? services->engine : nullptr;
  // Checked before the chat's folder is prepared for a terminal that cannot open.
  if (!engine || ::qz::pty::DISABLED.load()) {
    auto refusing = site.refuse(request.id, wire::kInternal, std::string(::qz::pty::kTurnedOff));
    co_await std::move(refusing);
    co_return wire::UpgradeEnd::next_frame;
  }
  auto manager = engine->persistent_terminals();
  const pp::PtyOpenParams sized{p->cols, p->rows, std::nullopt};
  persistent::Attaching attached;
  if (p->chat) {
    const std::string chat = *p->chat;
    auto finding = rt::spawn_blocking([engine, chat] { return engine->worktrees().chat_shell_dir(chat); });
    std::variant<std::filesystem::path, std::string> dir = co_await std::move(finding);
    if (auto* refused = std::get_if<std::string>(&dir)) {
      auto refusing = site.refuse(request.id, wire::kInternal, std::move(*refused));
      co_await std::move(refusing);
      co_return wire::UpgradeEnd::next_frame;
    }
    auto attaching = manager->attach_chat(std::get<std::filesystem::path>(dir), chat, sized);
    attached = co_await std::move(attaching);
  } else if (auto dir = ::qz::pty::open_dir(p->cwd)) {
    auto attaching = manager->attach_folder(*dir, sized);
    attached = co_await std::move(attaching);
  } else {
    auto attaching = manager->attach_keyed(persistent::Key::home(), std::nullopt, sized);
    attached = co_await std::move(attaching);
  }
  if (auto* refused = std::get_if<std::string>(&attached)) {
    auto refusing = site.refuse(request.id, wire::kInternal, std::move(*refused));
    co_await std::move(refusing);
    co_return wire::UpgradeEnd::next_frame;
  }
  auto attachment = std::move(std::get<std::unique_ptr<persistent::Attachment>>(attached));
  json::Value result = json::Value::object();
  result["shell"] = attachment->shell();
  result["session_id"] = attachment->session_id();
  result["attachment_id"] = attachment->id();
  result["cols"] = attachment->cols();
  result["rows"] = attachment->rows();
  result["chat"] = p->chat ? json::Value(*p->chat) : json::Value();
  auto up = site.upgrade(request.id, std::move(result));
  auto stream = co_await std::move(up);
  if (!stream) co_return wire::UpgradeEnd::upgraded;
  auto serving = persistent::serve(std::move(stream->reader), std::move(stream->writer), std::move(attachment));
  co_await std::move(serving);
  co_return wire::UpgradeEnd::upgraded;
}

rt::awaitable<wire::UpgradeEnd> end(wire::LocalSite& site, wire::Request request) {
  auto reading = read<pp::PtyEndParams>(site, request);
  std::optional<pp::PtyEndParams> p = co_await std::move(reading);
  if (!p) co_return wire::UpgradeEnd::next_frame;
  auto services = site.services();
  auto engine = services ? services->engine : nullptr;
  std::optional<std::string> refused = std::string("this terminal session has already ended");
  if (engine) {
    auto ending = engine->persistent_terminals()->end(p->session_id, p->attachment_id);
    refused = co_await std::move(ending);
  }
  if (refused) {
    auto refusing = site.refuse(request.id, wire::kInternal, std::move(*refused));
    co_await std::move(refusing);
  } else {
    auto answering = site.answer(request.id, json::Value::object());
    co_await std::move(answering);
  }
  co_return wire::UpgradeEnd::next_frame;
}

using Handler = rt::awaitable<wire::UpgradeEnd> (*)(wire::LocalSite&, wire::Request);

class Terminals final : public wire::Upgrade {
 public:
  explicit Terminals(Handler handler) : handler_(handler) {}
  std::optional<rt::awaitable<wire::UpgradeEnd>> serve(wire::LocalSite& site, wire::Request& request) const override {
    return handler_(site, std::move(request));
  }

 private:
  Handler handler_;
};

}  // namespace

const wire::Upgrade& open_upgrade() {
  static const Terminals handler(open);
  return handler;
}

const wire::Upgrade& attach_upgrade() {
  static const Terminals handler(attach);
  return handler;
}

const wire::Upgrade& end_upgrade() {
  static const Terminals handler(end);
  return handler;
}

}  // namespace qz::rpc::pty
