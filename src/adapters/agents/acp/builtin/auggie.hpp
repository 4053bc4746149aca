#pragma once
// Auggie's sign-in by pasting the session JSON that `auggie token print` prints.

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qz::adapters::agents::acp::builtin::auggie {

// The content for `.augment/session.json`: the pasted object (an optional "SESSION=" prefix and surrounding
// white space dropped) re-indented by two spaces with its members in order, plus a newline. Anything but an
// object with string `accessToken` and `tenantURL` and a list `scopes` is refused.
Result<std::string> render_session(std::string_view pasted);

}  // namespace qz::adapters::agents::acp::builtin::auggie
