#pragma once
// The copy of an event that clients receive, live or replayed alike: items and file-write diffs presented,
// every other kind as logged. The log keeps the producer's form.

#include "daemon/engine/neighbours/presentation.hpp"
#include "protocol/approvals.hpp"
#include "protocol/events.hpp"

namespace qz::engine {

inline bool needs_presentation(const protocol::events::EventPayload& p) {
  namespace ev = protocol::events;
  return std::holds_alternative<ev::ItemStarted>(p) || std::holds_alternative<ev::ItemCompleted>(p) ||
         std::holds_alternative<ev::ApprovalRequested>(p);
}

// Presents the pending request's file-write diff in place.
inline void present_request(protocol::approvals::ApprovalRequest& request, PresentationPort& presentation) {
  if (auto* fw = std::get_if<protocol::approvals::FileWriteSubject>(&request.subject))
    presentation.present_diff(fw->diff, fw->path);
}

inline protocol::events::Event presented(const protocol::events::Event& e, PresentationPort& presentation) {
  namespace ev = protocol::events;
  ev::Event copy = e;
  if (auto* s = std::get_if<ev::ItemStarted>(&copy.payload)) {
    presentation.present_item(s->payload);
  } else if (auto* c = std::get_if<ev::ItemCompleted>(&copy.payload)) {
    presentation.present_item(c->payload);
  } else if (auto* a = std::get_if<ev::ApprovalRequested>(&copy.payload)) {
    present_request(a->request, presentation);
  }
  return copy;
}

}  // namespace qz::engine
