#pragma once
// A harness whose events the caller (a test, a benchmark) emits itself: go_live_on_sink makes a chat live on
// it and spawns the chat's event pump, which hands the emitted events to the hub as it would a real
// harness's. Every other operation is refused.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/event_sink.hpp"
#include "daemon/engine/engine.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine::testing {

struct SinkHandle : adapters::Handle {};

class SinkAdapter : public adapters::Adapter {
 public:
  explicit SinkAdapter(adapters::EventStream stream) : stream_(std::move(stream)) {}

  rt::awaitable<Result<adapters::HandlePtr>> start(adapters::SessionSpec) override {
    return no<adapters::HandlePtr>("start");
  }
  rt::awaitable<Result<adapters::HandlePtr>> resume(adapters::SessionSpec, std::string) override {
    return no<adapters::HandlePtr>("resume");
  }
  rt::awaitable<Result<adapters::HandlePtr>> fork(adapters::SessionSpec, std::string) override {
    return no<adapters::HandlePtr>("fork");
  }
  rt::awaitable<Result<std::string>> prompt(adapters::HandlePtr, adapters::ContentBlocks) override {
    return no<std::string>("prompt");
  }
  rt::awaitable<Result<void>> steer(adapters::HandlePtr, adapters::ContentBlocks) override { return no<void>("steer"); }
  rt::awaitable<Result<void>> interrupt(adapters::HandlePtr, bool) override { return no<void>("interrupt"); }
  rt::awaitable<Result<void>> respond(adapters::HandlePtr, std::string,
                                      protocol::approvals::ApprovalDecision) override {
    return no<void>("respond");
  }
  rt::awaitable<Result<void>> set_model(adapters::HandlePtr, std::string) override { return no<void>("set_model"); }
  rt::awaitable<Result<void>> set_effort(adapters::HandlePtr, std::string) override { return no<void>("set_effort"); }
  protocol::session::Capabilities capabilities(const adapters::Handle&) const override { return {}; }
  adapters::EventStream events(adapters::Handle&) override { return std::move(stream_); }
  rt::awaitable<Result<void>> shutdown(adapters::HandlePtr) override { co_return ok(); }

 private:
  template <class T>
  static rt::awaitable<Result<T>> no(std::string op) {
    co_return adapters::Unsupported{std::move(op)}.error();
  }
  adapters::EventStream stream_;
};

struct SinkHarness {
  adapters::EventSink sink;  // emit here to feed the chat
  rt::JoinHandle<void> pump;
};

// The chat goes live on a SinkAdapter with its pump running as a task of `tasks`; `queued` is in the stream
// before the pump starts.
inline SinkHarness go_live_on_sink(rt::TaskGroup& tasks, const rt::Executor& ex,
                                   const std::shared_ptr<engine::Engine>& e, const std::string& id,
                                   const engine::SessionPtr& session,
                                   const std::vector<protocol::events::EventPayload>& queued = {}) {
  auto [sink, stream] = adapters::EventSink::create();
  for (const auto& p : queued) sink.emit(protocol::events::EventPayload(p), {});
  engine::LiveAdapter live{std::make_shared<SinkAdapter>(std::move(stream)), std::make_shared<SinkHandle>(), "",
                           std::nullopt, nullptr};
  session->with_live([&](auto& slot) { slot = live; });
  auto pump = tasks.spawn(ex, e->chats().hub().pump(id, session, live));
  return SinkHarness{std::move(sink), std::move(pump)};
}

}  // namespace qz::engine::testing
