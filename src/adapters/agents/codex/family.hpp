#pragma once
// The Codex family: a chat resumes from its Codex thread id; one that lost its stored id finds it again in
// its wire log, whose frames carry it as params.threadId. A new chat that names no agent runs Codex.

#include "adapters/agents/codex/adapter.hpp"
#include "adapters/family.hpp"

namespace qz::adapters::agents::codex {

class CodexFamily final : public Family {
 public:
  // `opts` go to every adapter object it makes (tests run another program with shorter waits).
  explicit CodexFamily(adapter::Options opts = {}) : opts_(std::move(opts)) {}

  Harness harness() const override { return Harness::codex; }
  bool runs_by_default() const override { return true; }
  std::optional<std::string> read_only_mode() const override { return "read-only"; }
  bool keeps_session_id_in_wire_log() const override { return true; }
  // The first non-empty params.threadId.
  std::optional<std::string> session_id_in_wire_line(std::string_view line) const override;
  Async<std::shared_ptr<Adapter>> make_adapter(EnvPairs env, std::optional<RuntimeCollab> collab) const override;
  Async<ModelCatalog> probe_catalog(EnvPairs env, std::filesystem::path cwd,
                                    std::optional<std::string> agent) const override;

 private:
  adapter::Options opts_;
};

std::shared_ptr<const Family> make_family();

}  // namespace qz::adapters::agents::codex
