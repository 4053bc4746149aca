// How delivery joins the daemon: the host that words senders with the engine's agent names, and the
// start-up step that gives the collaboration state its delivery.

#include <cstdlib>

#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/collab/messages.hpp"

namespace qz::collab::delivery {

namespace {

class EngineHost final : public Host {
 public:
  explicit EngineHost(std::weak_ptr<const Parts> parts) : parts_(std::move(parts)) {}

  std::string describe(const protocol::events::PeerRef& sender) override {
    // The parts are locked once, so the whole description uses one view of them. When they are
    // already gone, an agent is named by its bare id instead of its display name, and the call
    // still answers.
    auto parts = parts_.lock();
    messages::AgentNames names = [&parts](std::string_view agent_id) -> std::string {
      if (!parts) return std::string(agent_id);
      return parts->agent_names(agent_id);
    };
    return messages::describe(sender, names);
  }

 private:
  std::weak_ptr<const Parts> parts_;
};

}  // namespace

std::shared_ptr<Host> engine_host(std::weak_ptr<const Parts> parts) {
  return std::make_shared<EngineHost>(std::move(parts));
}

DeliveryPtr attach(const PartsPtr& parts, std::chrono::milliseconds worker_period) {
  auto d = std::make_shared<Delivery>(parts, engine_host(parts));
  Collab& collab = *parts->collab;
  collab.attach_delivery(d);
  std::weak_ptr<Delivery> weak = d;
  // The view holds delivery weakly, so the function kept in the collaboration state doesn't keep
  // delivery alive. Once delivery is gone, every chat counts as not paused.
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
  // The whole text must be one number above zero: "250" gives 250 ms, while "", "15s", "0" and
  // "-5" fall back to the 15 s default.
  if (end == value || *end != '\0' || ms <= 0) return kRemoteWorkerPeriod;
  return std::chrono::milliseconds(ms);
}

}  // namespace qz::collab::delivery
