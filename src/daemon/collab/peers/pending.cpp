#include "daemon/collab/peers/pending.hpp"

#include <optional>
#include <utility>

#include "support/json/json.hpp"
#include "support/text.hpp"

namespace qz::collab::peers::detail {

namespace {

// The id of an answer: a JSON integer from 0 to 2^64-1 (not a string, a fraction or a negative number).
std::optional<std::uint64_t> answer_id(const json::Value& v) {
  if (!v.is_object() || (!v.contains("result") && !v.contains("error"))) return std::nullopt;
  auto id = v.find("id");
  if (id == v.end()) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(id->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

rt::OneshotReceiver<json::Value> Pending::add(std::uint64_t id) {
  auto [tx, rx] = rt::Oneshot<json::Value>::channel();
  rt::OneshotSender<json::Value> replaced;
  {
    std::lock_guard l(m_);
    if (!ended_) {
      auto& slot = waiting_[id];
      replaced = std::move(slot);
      slot = std::move(tx);
    }
  }
  // A sender not kept (after the end) is dropped here, outside the lock: the waiter sees `closed`.
  return std::move(rx);
}

void Pending::remove(std::uint64_t id) {
  rt::OneshotSender<json::Value> gone;
  std::lock_guard l(m_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  gone = std::move(it->second);
  waiting_.erase(it);
  // `gone` is declared before the guard: it is dropped after the unlock.
}

void Pending::deliver(std::string_view line) {
  if (text::trim(line).empty()) return;
  auto parsed = json::parse(line);
  if (!parsed.ok()) return;
  auto id = answer_id(*parsed);
  if (!id) return;
  rt::OneshotSender<json::Value> waiter;
  {
    std::lock_guard l(m_);
    auto it = waiting_.find(*id);
    if (it == waiting_.end()) return;
    waiter = std::move(it->second);
    waiting_.erase(it);
  }
  waiter.send(std::move(*parsed));
}

void Pending::end() {
  std::unordered_map<std::uint64_t, rt::OneshotSender<json::Value>> dropped;
  {
    std::lock_guard l(m_);
    closed_ = true;
    ended_ = true;
    dropped.swap(waiting_);
  }
  // Dropping the senders outside the lock fails every waiting call.
}

}  // namespace qz::collab::peers::detail
