#include "protocol/items.hpp"

namespace qz::protocol::items {

json::Value ItemPayload::to_value() const { return json::to_tree(*this); }

}  // namespace qz::protocol::items
