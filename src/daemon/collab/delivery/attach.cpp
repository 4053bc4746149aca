// How delivery joins the daemon: the host that words senders with the engine's agent names, and the
// start-up step that gives the collaboration state its delivery.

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
      return engine->services().agent_info(agent_id).display_name;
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

DeliveryPtr attach(Collab& collab, const engine::EnginePtr& engine) {
  auto d = std::make_shared<Delivery>(engine, engine_host(engine));
  collab.attach_delivery(d);
  start(d);
  return d;
}

}  // namespace qz::collab::delivery
