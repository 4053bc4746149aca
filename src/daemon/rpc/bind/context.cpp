#include "daemon/rpc/bind/context.hpp"

#include <stdexcept>

namespace qz::rpc {

void Outcome::tree() const {
  if (!text_) return;
  auto parsed = json::parse(text_->str());
  // The text is the daemon's own writing: failing to read it back is a fault of ours.
  if (!parsed.ok()) throw std::logic_error("a result written as text does not read back: " + parsed.error().to_string());
  result_ = std::move(*parsed);
  text_.reset();
}

}  // namespace qz::rpc
