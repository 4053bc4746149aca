#pragma once
// The live state of one chat's harness. Each adapter derives its own handle from this base; a handle is made
// only by its adapter's start, resume or fork and is passed back only to that adapter, which takes its own
// type back with own_handle. The engine shares it (std::shared_ptr<Handle>) between the chat's tasks and
// asks it only what every family answers: the chat's processes.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qz::adapters {

// A broken internal invariant (another adapter's handle, a stream taken twice): a programming error, never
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
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  virtual ~Handle() = default;

  // The child the engine records in its process table (so that a later daemon can end it after a crash);
  // none when the chat has no child of its own or its adapter ends the child itself. The default: none.
  virtual std::optional<ChildProcessInfo> child_process() const;

  // The harness process that this chat's own processes descend from, when it serves this chat alone (a
  // server shared by several chats is none); none when unknown. The default: the recorded child's pid.
  virtual std::optional<std::uint32_t> root_pid() const;

  // The harness process behind this chat, whether it serves this chat alone or is shared with other chats;
  // none when unknown. Its own sockets are the harness's, never a chat's. The default: root_pid.
  virtual std::optional<std::uint32_t> harness_pid() const;

  // Whether the harness behind the handle is known to be gone, its event stream ending: nothing sent
  // through the handle can reach a harness any more. The default: never known.
  virtual bool ended() const;
};

// The adapter's own handle behind `h`; a handle of another adapter is a BrokenInvariant naming `adapter`.
template <class Own>
Own& own_handle(Handle& h, std::string_view adapter) {
  if (auto* own = dynamic_cast<Own*>(&h)) return *own;
  throw BrokenInvariant(std::string(adapter) + " methods are only ever called with a handle it made");
}

template <class Own>
const Own& own_handle(const Handle& h, std::string_view adapter) {
  return own_handle<Own>(const_cast<Handle&>(h), adapter);
}

}  // namespace handle

using handle::ChildProcessInfo;
using handle::Handle;
using handle::own_handle;

}  // namespace qz::adapters
