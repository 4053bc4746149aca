#pragma once
// Comparing secrets (tokens, credentials) without leaking through timing how much of a guess was right.

#include <string_view>

namespace qz::secret {

// Whether `a` and `b` hold the same bytes. The time taken depends on the lengths only, never on where the
// first difference lies.
bool equal(std::string_view a, std::string_view b);

}  // namespace qz::secret
