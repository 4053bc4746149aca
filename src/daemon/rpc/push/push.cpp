#include "daemon/rpc/push/push.hpp"

#include "daemon/push/devices.hpp"
#include "daemon/push/presence.hpp"
#include "daemon/rpc/bind/blocking.hpp"

namespace qz::rpc::push {

namespace {

template <class T>
Outcome answer(Result<T> r) {
  if (!r.ok()) return engine_failure(r.error());
  return Outcome(json::to_tree(*r));
}

}  // namespace

rt::awaitable<Outcome> register_device(DevicesPtr devices, pp::PushRegisterParams p) {
  auto op = blocking([devices, p = std::move(p)] { return answer(devices->register_device(p)); });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> unregister(DevicesPtr devices, pp::PushUnregisterParams p) {
  auto op = blocking([devices, id = std::move(p.device_id)] {
    auto removed = devices->unregister(id);
    if (!removed.ok()) return engine_failure(removed.error());
    json::Value out = json::Value::object();
    out["removed"] = *removed;
    return Outcome(std::move(out));
  });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> list(DevicesPtr devices, NoParams) {
  auto op = blocking([devices] { return answer(devices->list()); });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> set_device_muted(DevicesPtr devices, pp::PushSetDeviceMutedParams p) {
  auto op = blocking(
      [devices, id = std::move(p.device_id), muted = p.muted] { return answer(devices->set_device_muted(id, muted)); });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> mute(DevicesPtr devices, pp::PushMuteParams p) {
  auto op = blocking([devices, id = std::move(p.session_id), muted = p.muted] {
    if (auto set = devices->mute(id, muted); !set.ok()) return engine_failure(set.error());
    json::Value out = json::Value::object();
    out["session_id"] = id;
    out["muted"] = muted;
    return Outcome(std::move(out));
  });
  Outcome out = co_await std::move(op);
  co_return out;
}

Outcome presence(const RequestCtx&, pp::PushPresenceParams p) {
  qz::push::set_presence(p.session_id, p.foreground);
  return Outcome(json::Value::object());
}

rt::awaitable<Outcome> test(DevicesPtr devices, NoParams) {
  auto sending = devices->send_test();
  auto outcomes = co_await std::move(sending);
  if (!outcomes.ok()) co_return engine_failure(outcomes.error());
  json::Value out = json::Value::object();
  out["outcomes"] = json::to_tree(*outcomes);
  co_return Outcome(std::move(out));
}

}  // namespace qz::rpc::push
