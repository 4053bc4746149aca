#pragma once
// The adapter's server object driven against a scripted stand-in of OpenCode's HTTP API, with one chat:
// OpenCode's "ses_1" (the daemon's "s-1") in folder "/w". The chat's events go to the test; its stream is
// started by the test (ensure_event_supervisor).

#include <memory>
#include <string>
#include <vector>

#include "adapters/agents/opencode/shared.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::opencode::adapter::testing {

struct StubbedChat {
  std::shared_ptr<OpencodeServer> server;
  std::shared_ptr<SessionCtx> session;
  EventStream events;
};

// The adapter's server object, its requests going to the stand-in at `origin`.
inline std::shared_ptr<OpencodeServer> stubbed_server(rt::Runtime& runtime, const std::string& origin,
                                                      Options opts = {}) {
  auto server = std::make_shared<OpencodeServer>(std::move(opts), runtime.executor());
  server->client = http::Client(origin);
  return server;
}

inline StubbedChat stubbed_chat(rt::Runtime& runtime, const std::string& origin, Options opts = {}) {
  auto server = stubbed_server(runtime, origin, std::move(opts));
  auto session = std::make_shared<SessionCtx>("s-1", "ses_1", "/w");
  EventStream events = std::move(*session->receiver);
  session->receiver.reset();
  server->sessions["ses_1"] = session;
  return {std::move(server), std::move(session), std::move(events)};
}

// Where the first event holding `needle` is among `seen`; seen.size() when none does.
inline std::size_t index_of(const std::vector<std::string>& seen, const std::string& needle) {
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i].find(needle) != std::string::npos) return i;
  return seen.size();
}

}  // namespace qz::adapters::agents::opencode::adapter::testing
