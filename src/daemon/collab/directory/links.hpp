#pragma once
// A new link to one of the user's other machines (`collab.set_link`): stored, then probed once.

#include <memory>
#include <string>

#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::collab {

class Collab;

// Stores the link on the blocking pool (its failure as the store words it: never a token), then asks the
// machine for its status once; the link stays whatever the probe answers, and a probe that fails is logged.
rt::awaitable<Result<void>> set_link(std::shared_ptr<Collab> collab, std::string machine, std::string machine_name,
                                     std::string pairing, std::string token);

}  // namespace qz::collab
