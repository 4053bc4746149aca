#pragma once
// The OpenCode family: chats with the same environment and collaboration setting share one OpenCode server
// (the adapter object owns it), whose models name MCP tools "server_tool".

#include "adapters/agents/opencode/adapter.hpp"
#include "adapters/family.hpp"

namespace qz::adapters::agents::opencode {

class OpencodeFamily : public Family {
 public:
  OpencodeFamily() = default;
  explicit OpencodeFamily(adapter::Options opts) : opts_(std::move(opts)) {}
  Harness harness() const override { return Harness::opencode; }
  std::optional<std::string> read_only_mode() const override { return "plan"; }
  std::string collab_tool_name(std::string_view server, std::string_view tool) const override;
  bool shares_adapter() const override { return true; }
  // A server of its own for the runtime (`collab`: with the collaboration plugin).
  Async<std::shared_ptr<Adapter>> make_adapter(EnvPairs env, std::optional<RuntimeCollab> collab) const override;
  // From a server of its own (not a shared one, and without the collaboration plugin), stopped again
  // whatever the fetch gave; a failing stop is logged and leaves the result alone.
  Async<ModelCatalog> probe_catalog(EnvPairs env, std::filesystem::path cwd,
                                    std::optional<std::string> agent) const override;

 protected:
  // The catalog for `cwd` as read from a running server (an adapter make_adapter made).
  virtual Async<ModelCatalog> fetch_catalog(std::shared_ptr<Adapter> server, std::filesystem::path cwd) const;

 private:
  adapter::Options opts_;
};

// A new instance, with state of its own where the family keeps any.
std::shared_ptr<const Family> make_family();

}  // namespace qz::adapters::agents::opencode
