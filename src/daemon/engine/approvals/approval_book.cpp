/*
 * Holds the approval state in ordered containers that several threads may use at once. Queries
 * hand out copies, so a caller never holds a lock or a reference into the tables, but its answer
 * may be out of date by the time it is used. Being pending and being orphaned are separate facts
 * about an id: methods that must see or change both together hold both mutexes, and the others
 * touch one table only.
 */
#include "daemon/engine/approvals/approval_book.hpp"

namespace qz::engine {

void ApprovalBook::put(const Request& request) {
  std::lock_guard g(pending_mutex_);
  // A repeated id replaces the stored request; an orphan mark on that id is left as it is.
  pending_.insert_or_assign(request.id, request);
}

void ApprovalBook::put_orphaned(const Request& request) {
  std::lock_guard g(pending_mutex_);
  // Both locks are held across the two inserts, so of_chat can't see the request as pending but
  // not yet orphaned.
  std::lock_guard o(orphaned_mutex_);
  orphaned_.insert(request.id);
  pending_.insert_or_assign(request.id, request);
}

std::optional<ApprovalBook::Request> ApprovalBook::find(std::string_view id) const {
  std::lock_guard g(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

// Leaves any orphan mark in place; unorphan removes that.
bool ApprovalBook::erase(std::string_view id) {
  std::lock_guard g(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

std::vector<ApprovalBook::Request> ApprovalBook::pending() const {
  std::vector<Request> out;
  std::lock_guard g(pending_mutex_);
  out.reserve(pending_.size());
  for (const auto& [id, request] : pending_) out.push_back(request);
  return out;
}

std::size_t ApprovalBook::size() const {
  std::lock_guard g(pending_mutex_);
  return pending_.size();
}

// The filter runs with both mutexes held, so it must not call back into the book: they are not
// recursive.
std::vector<ApprovalBook::Request> ApprovalBook::of_chat(
    std::string_view session_id, const std::function<bool(const Request&, bool orphaned)>& keep) const {
  std::vector<Request> out;
  std::lock_guard g(pending_mutex_);
  std::lock_guard o(orphaned_mutex_);
  for (const auto& [id, request] : pending_)
    if (request.session == session_id && keep(request, orphaned_.contains(id))) out.push_back(request);
  return out;
}

bool ApprovalBook::has_pending(std::string_view session_id) const {
  std::lock_guard g(pending_mutex_);
  for (const auto& [id, request] : pending_)
    if (request.session == session_id) return true;
  return false;
}

void ApprovalBook::drop_chat(std::string_view session_id) {
  std::lock_guard g(pending_mutex_);
  std::lock_guard o(orphaned_mutex_);
  for (auto at = pending_.begin(); at != pending_.end();) {
    if (at->second.session == session_id) {
      // The mark goes first, because erasing the entry destroys the key that at->first refers to.
      orphaned_.erase(at->first);
      at = pending_.erase(at);
    } else {
      ++at;
    }
  }
}

void ApprovalBook::clear() {
  std::lock_guard g(pending_mutex_);
  std::lock_guard o(orphaned_mutex_);
  pending_.clear();
  orphaned_.clear();
}

bool ApprovalBook::is_orphaned(std::string_view id) const {
  std::lock_guard o(orphaned_mutex_);
  return orphaned_.contains(id);
}

void ApprovalBook::orphan(const std::string& id) {
  std::lock_guard o(orphaned_mutex_);
  orphaned_.insert(id);
}

void ApprovalBook::unorphan(std::string_view id) {
  std::lock_guard o(orphaned_mutex_);
  // Looks the id up first, since erasing through the iterator needs no std::string built from the
  // view; an id without a mark is ignored.
  if (auto at = orphaned_.find(id); at != orphaned_.end()) orphaned_.erase(at);
}

std::set<std::string, std::less<>> ApprovalBook::orphaned() const {
  std::lock_guard o(orphaned_mutex_);
  return orphaned_;
}

void ApprovalBook::mark_auto_answered(const std::string& id) {
  std::lock_guard g(auto_mutex_);
  auto_answered_.insert(id);
}

// Test and removal share one lock, so after a single mark the first call for an id returns true
// and the next returns false.
bool ApprovalBook::take_auto_answered(std::string_view id) {
  std::lock_guard g(auto_mutex_);
  auto at = auto_answered_.find(id);
  if (at == auto_answered_.end()) return false;
  auto_answered_.erase(at);
  return true;
}

std::size_t ApprovalBook::auto_answered_count() const {
  std::lock_guard g(auto_mutex_);
  return auto_answered_.size();
}

}  // namespace qz::engine
