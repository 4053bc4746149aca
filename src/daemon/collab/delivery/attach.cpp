// How delivery joins the daemon: the host that words senders with the engine's agent names, and the
// start-up step that gives the collaboration state its delivery.

#include <cstdlib>

#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/collab/messages.hpp"

namespace qz::collab::delivery {

namespace {

class EngineHost final : public Host {
 public:
  explicit EngineHost(std::weak_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

  std::string describe(const protocol::events::PeerRef& sender) override {
    auto engine = engine_.lock();
    messages::AgentNames names = [&engine](std::string_view agent_id) -> std::string {
      if (!engine) return std::string(agent_id);
      return engine->harness().agent_info(agent_id).display_name;
    };
    return messages::describe(sender, names);
  }

 private:
  std::weak_ptr<engine::Engine> engine_;
};

}  // namespace

std::shared_ptr<Host> engine_host(std::weak_ptr<engine::Engine> engine) {
  return std::make_shared<EngineHost>(std::move(engine));
}

DeliveryPtr attach(Collab& collab, const engine::EnginePtr& engine, std::chrono::milliseconds worker_period) {
  auto d = std::make_shared<Delivery>(engine, engine_host(engine));
  collab.attach_delivery(d);
  std::weak_ptr<Delivery> weak = d;
  collab.set_reception_view([weak](std::string_view chat) {
    auto held = weak.lock();
    return held && held->state().is_paused(chat);
  });
  start(d, worker_period);
  return d;
}

std::chrono::milliseconds remote_worker_period(const char* value) {
  if (!value) return kRemoteWorkerPeriod;
  char* end = nullptr;
  const long long ms = std::strtoll(value, &end, 10);
  if (end == value || *end != '\0' || ms <= 0) return kRemoteWorkerPeriod;
  return std::chrono::milliseconds(ms);
}

}  // namespace qz::collab::delivery
