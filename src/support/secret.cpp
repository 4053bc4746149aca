#include "support/secret.hpp"

#include <sodium.h>

namespace qz::secret {

bool equal(std::string_view a, std::string_view b) {
  // A length is no secret (tokens have a fixed form); the bytes are compared in constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qz::secret
