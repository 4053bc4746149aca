// The Codex family: a chat resumes from its Codex thread id; one that lost its stored id finds it again in
// its wire log, whose frames carry it as params.threadId.

#include "adapters/family.hpp"
#include "support/json/json.hpp"

namespace qz::adapters::agents::codex {

namespace {

class CodexFamily final : public Family {
 public:
  Harness harness() const override { return Harness::codex; }

  bool keeps_session_id_in_wire_log() const override { return true; }

  // The first non-empty params.threadId.
  std::optional<std::string> session_id_in_wire_line(std::string_view line) const override {
    auto parsed = json::parse(line);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    auto params = parsed->find("params");
    if (params == parsed->end() || !params->is_object()) return std::nullopt;
    auto id = params->find("threadId");
    if (id == params->end() || !id->is_string()) return std::nullopt;
    auto text = id->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
  }
};

}  // namespace

std::shared_ptr<const Family> make_family() { return std::make_shared<const CodexFamily>(); }

}  // namespace qz::adapters::agents::codex
