#pragma once
// The push methods: phones (`push.register`, `push.unregister`, `push.list`, `push.set_device_muted`),
// muted chats (`push.mute`), what a client shows (`push.presence`) and the test push (`push.test`). Storage
// work runs on the blocking pool, one closure per request.

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/account_push_slack.hpp"
#include "protocol/params/git_push_update.hpp"

namespace qz::rpc::push {

namespace pp = protocol::params;
using EnginePtr = std::shared_ptr<engine::Engine>;

// The device list: {devices, muted_sessions}.
rt::awaitable<Outcome> register_device(EnginePtr e, pp::PushRegisterParams p);
// {removed}
rt::awaitable<Outcome> unregister(EnginePtr e, pp::PushUnregisterParams p);
rt::awaitable<Outcome> list(EnginePtr e, NoParams);
// The device list; -32001 "no push device {id}" for an unknown phone.
rt::awaitable<Outcome> set_device_muted(EnginePtr e, pp::PushSetDeviceMutedParams p);
// {session_id, muted} as sent.
rt::awaitable<Outcome> mute(EnginePtr e, pp::PushMuteParams p);
// {}
Outcome presence(const RequestCtx& ctx, pp::PushPresenceParams p);
// {outcomes}: one per phone, in list order.
rt::awaitable<Outcome> test(EnginePtr e, NoParams);

}  // namespace qz::rpc::push
