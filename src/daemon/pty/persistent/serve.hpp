#pragma once
// An attachment served over its upgraded connection: the terminal's size, the replay in frames of at most
// kReplayFrame bytes and the replay's end, then live output; keyboard input and sizes the other way. It
// ends, silently, when the terminal drops the attachment, a newer one replaces it, the client goes, or a
// client frame is too large. Include only in transport code: it brings in Asio.

#include <memory>

#include "daemon/pty/frames.hpp"
#include "daemon/pty/persistent/manager.hpp"

namespace qz::pty::persistent {

inline constexpr std::size_t kReplayFrame = 16384;

rt::awaitable<void> serve(Reader reader, Writer writer, std::unique_ptr<Attachment> attachment);

}  // namespace qz::pty::persistent
