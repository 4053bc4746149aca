/*
 * Decodes JSON text into a list of model options.
 */
#include "protocol/session.hpp"

namespace qz::protocol::session {

Result<std::vector<ModelOption>> read_model_options(std::string_view text) {
  // Entries may omit `label` and `efforts`, which are defaulted.
  return json::from_text<std::vector<ModelOption>>(text);
}

}  // namespace qz::protocol::session
