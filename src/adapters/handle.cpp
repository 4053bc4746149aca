#include "adapters/handle.hpp"

#include "adapters/acp/adapter.hpp"
#include "adapters/agents/claude/adapter.hpp"
#include "adapters/agents/codex/adapter.hpp"
#include "adapters/agents/opencode/adapter.hpp"
#include "support/text.hpp"

namespace qz::adapters::handle {

using protocol::ids::Harness;

Handle::Handle(std::unique_ptr<CodexHandle> h) : v_(std::move(h)) {}
Handle::Handle(std::unique_ptr<OpencodeHandle> h) : v_(std::move(h)) {}
Handle::Handle(std::unique_ptr<ClaudeHandle> h) : v_(std::move(h)) {}
Handle::Handle(std::unique_ptr<AcpHandle> h) : v_(std::move(h)) {}
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
Handle::~Handle() = default;

Harness Handle::family() const {
  static constexpr Harness by_index[] = {Harness::codex, Harness::opencode, Harness::claude_code, Harness::acp};
  return by_index[v_.index()];
}

namespace {

template <class T>
T& expect(const auto& v, const char* text) {
  const auto* p = std::get_if<std::unique_ptr<T>>(&v);
  if (p == nullptr || *p == nullptr) throw BrokenInvariant(text);
  return **p;
}

}  // namespace

Handle::CodexHandle& Handle::codex() const {
  return expect<CodexHandle>(v_, "CodexAdapter trait methods are only ever called with a Handle::Codex");
}
Handle::OpencodeHandle& Handle::opencode() const {
  return expect<OpencodeHandle>(v_, "OpencodeAdapter trait methods are only ever called with a Handle::Opencode");
}
Handle::ClaudeHandle& Handle::claude() const {
  return expect<ClaudeHandle>(v_, "ClaudeAdapter trait methods are only ever called with a Handle::Claude");
}
Handle::AcpHandle& Handle::acp() const {
  return expect<AcpHandle>(v_, "AcpAdapter trait methods are only ever called with a Handle::Acp");
}

std::optional<ChildProcessInfo> Handle::child_process() const {
  switch (family()) {
    case Harness::codex: {
      const auto& g = codex().guard;
      return ChildProcessInfo{{"codex", "app-server"}, g.pid, g.pgid};
    }
    case Harness::acp: {
      const auto& h = acp();
      return ChildProcessInfo{text::split_white_space(h.agent_cmd), h.guard.pid, h.guard.pgid};
    }
    case Harness::claude_code:
    case Harness::opencode: break;
  }
  return std::nullopt;
}

}  // namespace qz::adapters::handle
