#include "daemon/rpc/push/push.hpp"

#include "daemon/engine/engine.hpp"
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

rt::awaitable<Outcome> register_device(EnginePtr e, pp::PushRegisterParams p) {
  auto op = blocking([db = e->db(), p = std::move(p)] { return answer(qz::push::register_device(*db, p)); });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> unregister(EnginePtr e, pp::PushUnregisterParams p) {
  auto op = blocking([db = e->db(), id = std::move(p.device_id)] {
    auto removed = qz::push::unregister(*db, id);
    if (!removed.ok()) return engine_failure(removed.error());
    json::Value out = json::Value::object();
    out["removed"] = *removed;
    return Outcome(std::move(out));
  });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> list(EnginePtr e, NoParams) {
  auto op = blocking([db = e->db()] { return answer(qz::push::list(*db)); });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> set_device_muted(EnginePtr e, pp::PushSetDeviceMutedParams p) {
  auto op = blocking([db = e->db(), id = std::move(p.device_id), muted = p.muted] {
    return answer(qz::push::set_device_muted(*db, id, muted));
  });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> mute(EnginePtr e, pp::PushMuteParams p) {
  auto op = blocking([db = e->db(), id = std::move(p.session_id), muted = p.muted] {
    if (auto set = qz::push::mute(*db, id, muted); !set.ok()) return engine_failure(set.error());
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

rt::awaitable<Outcome> test(EnginePtr e, NoParams) {
  auto sending = qz::push::send_test(e->db());
  auto outcomes = co_await std::move(sending);
  if (!outcomes.ok()) co_return engine_failure(outcomes.error());
  json::Value out = json::Value::object();
  out["outcomes"] = json::to_tree(*outcomes);
  co_return Outcome(std::move(out));
}

}  // namespace qz::rpc::push
