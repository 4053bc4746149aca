/*
 * Lists agent types by turning the local detection report into rows, adding the rows linked
 * machines send unless only local ones are wanted, and then working out availability for all of
 * them in one last pass. A link that fails is listed as unreachable and doesn't fail the answer;
 * the only refusal is that collaboration isn't available. Nothing is kept between calls.
 */
#include "daemon/collab/directory/agents.hpp"

#include "adapters/harness.hpp"
#include "daemon/collab/directory/linked.hpp"
#include "daemon/collab/directory/status.hpp"
#include "daemon/harness/status/detection.hpp"
#include "protocol/collab_link.hpp"
#include "support/log.hpp"

namespace qz::collab {

namespace pc = protocol::collab;

// The availability fields are left unset here, so `settle_availability` has to run on these rows
// before they are handed out.
std::vector<pc::CollabAgent> local_agent_rows(const std::vector<harness_status::HarnessStatus>& report,
                                              const std::string& machine, const std::string& machine_name) {
  std::vector<pc::CollabAgent> rows;
  for (const auto& entry : report) {
    pc::CollabAgent row;
    row.agent_id = entry.harness;
    row.display_name = entry.label;
    row.installed = entry.installed;
    // Any other detection result than "yes", an undecided one included, counts as not signed in.
    row.authed = entry.auth == "yes";
    // A harness that `resolve_agent` doesn't know still gets its row, with `collab` false.
    row.collab = adapters::harness::resolve_agent(row.agent_id).has_value();
    row.machine = machine;
    row.machine_name = machine_name;
    row.local = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

void settle_availability(pc::CollabAgent& row) {
  row.can_receive_work = row.installed && row.authed;
  // Installation is tested first, so an agent that is neither installed nor signed in says "not
  // installed". The reset also clears a reason that a linked machine sent.
  if (!row.installed) row.unavailable_reason = "not installed";
  else if (!row.authed) row.unavailable_reason = "not signed in";
  else row.unavailable_reason.reset();
}

rt::awaitable<Result<pc::CollabAgents, CollabError>> agents(PartsPtr parts,
                                                            std::shared_ptr<harness_status::Detection> detection,
                                                            protocol::params::CollabAgentsParams p) {
  auto state = collab_of(*parts);
  if (auto* off = std::get_if<CollabError>(&state)) co_return std::move(*off);
  auto collab = std::get<std::shared_ptr<Collab>>(std::move(state));
  // Without the daemon's kept detection, one afresh.
  if (!detection) detection = std::make_shared<harness_status::Detection>();
  auto detecting = detection->detect_with(false);
  const std::vector<harness_status::HarnessStatus> report = co_await std::move(detecting);
  pc::CollabAgents out;
  out.agents = local_agent_rows(report, collab->this_machine(), collab->machine_name());
  if (!p.local_only) {
    auto asking = ask_links<peers::AgentRows>(collab, collab->peers().links(), "collab.agents", pc::ForwardedAgents{});
    auto answers = co_await std::move(asking);
    for (auto& one : answers) {
      if (auto* got = std::get_if<peers::AgentRows>(&one.answer)) {
        for (auto& row : got->agents) {
          // The sender describes its own machine and may call the row local; seen from here it
          // isn't.
          row.local = false;
          out.agents.push_back(std::move(row));
        }
        continue;
      }
      // An answer that isn't rows is the reason as text. It is logged before it is moved into the
      // unreachable entry.
      std::string reason = std::get<std::string>(std::move(one.answer));
      log::debug("qz::collab", "collab.agents: link didn't answer",
                 {log::kv("machine", one.machine), log::kv("reason", reason)});
      out.unreachable.push_back({one.machine, one.machine_name, std::move(reason)});
    }
  }
  // Runs after the merge, so linked rows follow the same rule as local ones.
  for (auto& row : out.agents) settle_availability(row);
  co_return out;
}

}  // namespace qz::collab
