// `session.list` written from each chat's cached row text. A row is made again only when the chat's record
// moved on or something the presentation adds from outside the record shows differently now; the answer is
// the rows joined, oldest chat first, with no tree built.

#include <algorithm>
#include <unordered_map>

#include "adapters/harness.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/chats/chats.hpp"

namespace qz::engine {

using protocol::session::SessionMeta;

std::uint64_t AgentCards::generation(std::string_view agent_id, const protocol::agents::AgentInfo& card) {
  std::lock_guard g(mutex_);
  auto it = cards_.find(agent_id);
  if (it == cards_.end()) return cards_.emplace(std::string(agent_id), std::pair{card, next_++}).first->second.second;
  if (!(it->second.first == card)) it->second = {card, next_++};
  return it->second.second;
}

namespace {

std::optional<presentation::WorkspaceView> view_in(const WorkspaceList::Index& index, const std::string& key) {
  auto w = index.find(key);
  if (w == index.end()) return std::nullopt;
  return presentation::WorkspaceView{w->second.label, w->second.hidden_at};
}

// The model's label as present_meta shows it now: only a live harness's options can rename it.
std::optional<std::string> model_label_now(DaemonSession& session, const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  std::optional<protocol::session::Capabilities> caps;
  if (auto live = session.live_copy()) caps = live->adapter->capabilities(*live->handle);
  return presentation::model_label(model, caps);
}

struct Shown {
  std::uint64_t created_at_ms;
  std::shared_ptr<const std::string> text;
};

}  // namespace

void Chats::append_session_list(std::string& out, bool include_hidden) {
  const auto index = workspaces_->index();
  // One card per agent id and call: the harness port is asked once for each.
  std::unordered_map<std::string, std::uint64_t> generations;
  auto generation_of = [&](const std::string& agent_id) {
    auto it = generations.find(agent_id);
    if (it != generations.end()) return it->second;
    auto card = ports_.harness->agent_info(agent_id);
    card.icon_light.reset();
    card.icon_dark.reset();
    return generations.emplace(agent_id, agent_cards_.generation(agent_id, card)).first->second;
  };

  const auto chats = table_->chats();
  std::vector<Shown> shown;
  shown.reserve(chats.size());
  for (const auto& session : chats) {
    session->with_listed_row([&](ListedRow& row) {
      bool fresh = row.text && row.meta_version == session->meta_version() &&
                   row.agent_generation == generation_of(row.agent_id) &&
                   row.workspace == view_in(index, row.workspace_key) &&
                   row.model_label == model_label_now(*session, row.model);
      if (!fresh) {
        // The outside inputs are read before the presentation, so a change meanwhile only makes the row
        // again on the next call.
        auto [version, meta] = session->versioned_meta_copy();
        row.meta_version = version;
        row.agent_id = adapters::harness::agent_id(meta.harness, meta.agent);
        row.agent_generation = generation_of(row.agent_id);
        row.workspace_key = workspace_key(meta.host_id, meta.workspace_path);
        row.workspace = view_in(index, row.workspace_key);
        row.model = meta.model;
        row.created_at_ms = meta.created_at_ms;
        row.hidden_at = meta.hidden_at;
        SessionMeta presented = present_meta(std::move(meta), &index);
        row.model_label = presented.model_label;
        row.text = std::make_shared<const std::string>(json::to_text(presented));
      }
      if (!include_hidden) {
        if (row.hidden_at) return;
        // A chat started after its workspace was hidden stays listed.
        if (row.workspace && row.workspace->hidden_at && *row.workspace->hidden_at >= row.created_at_ms) return;
      }
      shown.push_back({row.created_at_ms, row.text});
    });
  }
  std::stable_sort(shown.begin(), shown.end(),
                   [](const Shown& a, const Shown& b) { return a.created_at_ms < b.created_at_ms; });

  std::size_t bytes = 2 + shown.size();
  for (const auto& s : shown) bytes += s.text->size();
  out.reserve(out.size() + bytes);
  out.push_back('[');
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i) out.push_back(',');
    out += *shown[i].text;
  }
  out.push_back(']');
}

}  // namespace qz::engine
