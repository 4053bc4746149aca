#pragma once
// The approvals the chats' harnesses wait on: the pending requests, those raised by a harness of an earlier
// daemon run (orphaned: they can no longer be answered), and the ids the engine answers itself and keeps
// out of the log. Each set has its own mutex; where two are taken, the pending table's comes first.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/approvals.hpp"

namespace qz::engine {

class ApprovalBook {
 public:
  using Request = protocol::approvals::ApprovalRequest;

  // Adds or replaces a pending request.
  void put(const Request& request);
  // A request of an earlier daemon run: pending and orphaned at once.
  void put_orphaned(const Request& request);
  std::optional<Request> find(std::string_view id) const;
  // Whether a pending request of this id was there to remove.
  bool erase(std::string_view id);
  // Copies of every pending request, in id order.
  std::vector<Request> pending() const;
  std::size_t size() const;

  // The chat's pending requests the filter keeps, in id order; `orphaned` tells the filter which are.
  std::vector<Request> of_chat(std::string_view session_id,
                               const std::function<bool(const Request&, bool orphaned)>& keep) const;
  bool has_pending(std::string_view session_id) const;
  // The chat's requests leave both the pending table and the orphaned set.
  void drop_chat(std::string_view session_id);
  // Every request leaves both.
  void clear();

  bool is_orphaned(std::string_view id) const;
  void orphan(const std::string& id);
  void unorphan(std::string_view id);
  std::set<std::string, std::less<>> orphaned() const;

  // Requests the engine answers itself: their resolution is dropped once, the first time it is seen.
  void mark_auto_answered(const std::string& id);
  bool take_auto_answered(std::string_view id);
  std::size_t auto_answered_count() const;

 private:
  mutable std::mutex pending_mutex_;
  std::map<std::string, Request, std::less<>> pending_;
  mutable std::mutex orphaned_mutex_;
  std::set<std::string, std::less<>> orphaned_;
  mutable std::mutex auto_mutex_;
  std::set<std::string, std::less<>> auto_answered_;
};

}  // namespace qz::engine
