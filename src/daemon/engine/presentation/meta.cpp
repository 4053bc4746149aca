/*
 * Overwrites a chat record's display fields in place from the capabilities, the workspace view and
 * the agent lookup, so values left from an earlier fill don't survive. Separately, it completes a
 * capability set's model options; the label lookup doesn't depend on that having run.
 */
#include "daemon/engine/presentation/meta.hpp"

#include "adapters/harness.hpp"

namespace qz::presentation {

std::optional<std::string> model_label(const std::optional<std::string>& model,
                                       const std::optional<protocol::session::Capabilities>& capabilities) {
  if (!model) return std::nullopt;
  // The first option with a matching value decides; an empty label there yields the model id, not
  // a later duplicate's label.
  if (capabilities)
    for (const auto& option : capabilities->model_options)
      if (option.value == *model) return option.label.empty() ? *model : option.label;
  return *model;
}

void meta(protocol::session::SessionMeta& m, const std::optional<protocol::session::Capabilities>& capabilities,
          const std::optional<WorkspaceView>& workspace, const AgentInfoLookup& agent_info) {
  auto info = agent_info(adapters::harness::agent_id(m.harness, m.agent));
  // Icons are data URLs: too heavy to repeat in every chat record.
  info.icon_light.reset();
  info.icon_dark.reset();
  m.agent_info = std::move(info);

  m.model_label = model_label(m.model, capabilities);

  if (workspace) {
    m.workspace_label = workspace->label;
    m.workspace_hidden_at = workspace->hidden_at;
  } else {
    m.workspace_label.reset();
    m.workspace_hidden_at.reset();
  }
}

}  // namespace qz::presentation

namespace qz::model_presentation {

void normalize_capabilities(protocol::session::Capabilities& caps) {
  // Models "a" and "b" become options labelled "a" and "b"; a list that already has options gains
  // none, even if it lacks some models.
  if (caps.model_options.empty())
    for (const auto& id : caps.models) caps.model_options.push_back({id, id, std::nullopt, {}, std::nullopt});
  for (auto& option : caps.model_options)
    if (option.label.empty()) option.label = option.value;
}

}  // namespace qz::model_presentation
