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
using DevicesPtr = std::shared_ptr<qz::push::Devices>;

// The device list: {devices, muted_sessions}.
rt::awaitable<Outcome> register_device(DevicesPtr devices, pp::PushRegisterParams p);
// {removed}
rt::awaitable<Outcome> unregister(DevicesPtr devices, pp::PushUnregisterParams p);
rt::awaitable<Outcome> list(DevicesPtr devices, NoParams);
// The device list; -32001 "no push device {id}" for an unknown phone.
rt::awaitable<Outcome> set_device_muted(DevicesPtr devices, pp::PushSetDeviceMutedParams p);
// {session_id, muted} as sent.
rt::awaitable<Outcome> mute(DevicesPtr devices, pp::PushMuteParams p);
// {}
Outcome presence(const RequestCtx& ctx, pp::PushPresenceParams p);
// {outcomes}: one per phone, in list order.
rt::awaitable<Outcome> test(DevicesPtr devices, NoParams);

}  // namespace qz::rpc::push
