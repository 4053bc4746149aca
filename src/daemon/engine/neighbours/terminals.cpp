/*
 * Completes at once, since the default port has no terminals.
 */
#include "daemon/engine/neighbours/terminals.hpp"

namespace qz::engine {

rt::awaitable<void> TerminalsPort::end_chat_terminals(std::string) { co_return; }

}  // namespace qz::engine
