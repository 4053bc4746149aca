#pragma once
// The live state of one chat's harness: one variant per harness family, each carrying that adapter's own
// per-chat record. A handle is made only by its adapter's start, resume or fork and is passed back only to
// that adapter; the engine shares it (std::shared_ptr<Handle>) between the chat's tasks.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "protocol/ids.hpp"

namespace qz::adapters {

namespace agents::codex::adapter { struct CodexHandle; }
namespace agents::opencode::adapter { struct OpencodeHandle; }
namespace agents::claude::adapter { struct ClaudeHandle; }
namespace acp::adapter { struct AcpHandle; }

// A broken internal invariant (a handle of another family, a stream taken twice): a programming error, never
// an input error. Thrown, so the task that hit it fails and is logged.
class BrokenInvariant : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace handle {

// The operating-system process a chat's harness runs in, for the engine's process table.
struct ChildProcessInfo {
  std::vector<std::string> argv;  // program first
  std::uint32_t pid = 0;
  std::uint32_t pgid = 0;
  bool operator==(const ChildProcessInfo&) const = default;
};

class Handle {
 public:
  using CodexHandle = agents::codex::adapter::CodexHandle;
  using OpencodeHandle = agents::opencode::adapter::OpencodeHandle;
  using ClaudeHandle = agents::claude::adapter::ClaudeHandle;
  using AcpHandle = acp::adapter::AcpHandle;

  explicit Handle(std::unique_ptr<CodexHandle> h);
  explicit Handle(std::unique_ptr<OpencodeHandle> h);
  explicit Handle(std::unique_ptr<ClaudeHandle> h);
  explicit Handle(std::unique_ptr<AcpHandle> h);
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  ~Handle();

  protocol::ids::Harness family() const;

  // The family's record. A handle of another family throws BrokenInvariant with
  // "{Adapter} trait methods are only ever called with a Handle::{Variant}".
  CodexHandle& codex() const;
  OpencodeHandle& opencode() const;
  ClaudeHandle& claude() const;
  AcpHandle& acp() const;

  // Codex: "codex", "app-server" with the app-server's ids; ACP: the agent command split at runs of white
  // space with the agent's ids; Claude Code and OpenCode: none.
  std::optional<ChildProcessInfo> child_process() const;

 private:
  std::variant<std::unique_ptr<CodexHandle>, std::unique_ptr<OpencodeHandle>, std::unique_ptr<ClaudeHandle>,
               std::unique_ptr<AcpHandle>>
      v_;
};

}  // namespace handle

using handle::ChildProcessInfo;
using handle::Handle;

}  // namespace qz::adapters
