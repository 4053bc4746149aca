/*
 * Holds exactly one of a value or an error in a variant, where index 0 means success. Callers test
 * it before reading either side.
 */
#pragma once
// A collaboration operation's answer: its value or the CollabError the RPC layer turns into an error.

#include <cassert>
#include <utility>
#include <variant>

#include "daemon/collab/error.hpp"

namespace qz::collab {

template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(CollabError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Moving the value out leaves the index at 0, so ok() still holds afterwards. With asserts
  // compiled out, reading the wrong side throws std::bad_variant_access.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const CollabError& error() const& { assert(!ok()); return std::get<1>(v_); }
  CollabError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, CollabError> v_;
};

}  // namespace qz::collab
