#pragma once
// The chats' methods: reading chats, their pages and subscriptions, and making and driving them. Their
// settings, archiving and deleting are in session_settings.hpp; `session.set_reviewed` is a review method.

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/session.hpp"

namespace qz::rpc::session {

namespace pp = protocol::params;

// Reading (read.cpp).
rt::awaitable<Outcome> get(RequestCtx ctx, pp::SessionGetParams p);
// At once unless it waits for the list to change.
Started list(RequestCtx ctx, pp::SessionListParams p);
rt::awaitable<Outcome> checkouts(RequestCtx ctx, pp::SessionGetParams p);
// Pages and subscriptions (pages.cpp).
rt::awaitable<Outcome> items(RequestCtx ctx, pp::SessionItemsParams p);
rt::awaitable<Outcome> events(RequestCtx ctx, pp::SessionEventsParams p);
// At once when the engine attaches without a wait.
Started attach(RequestCtx ctx, pp::SessionAttachParams p);
rt::awaitable<Outcome> detach(RequestCtx ctx, pp::SessionDetachParams p);
// Making and driving chats (drive.cpp).
rt::awaitable<Outcome> create(RequestCtx ctx, pp::SessionCreateParams p);
rt::awaitable<Outcome> fork(RequestCtx ctx, pp::SessionForkParams p);
rt::awaitable<Outcome> restart(RequestCtx ctx, pp::SessionGetParams p);
rt::awaitable<Outcome> prompt(RequestCtx ctx, pp::SessionPromptParams p);
rt::awaitable<Outcome> steer(RequestCtx ctx, pp::SessionSteerParams p);
rt::awaitable<Outcome> interrupt(RequestCtx ctx, pp::SessionInterruptParams p);
rt::awaitable<Outcome> rewind(RequestCtx ctx, pp::SessionRewindParams p);

}  // namespace qz::rpc::session
