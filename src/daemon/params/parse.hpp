#pragma once
// params/: the RPC methods' parameter reader.
//
// The one parameter reader of every RPC method: the request's `params` into a parameter record, with the
// JSON engine's reading rules. Absent and null `params` read as an empty object. A refusal is an error of
// kind invalid_params (-32602) whose message is "invalid params: " and the reader's reason.

#include "support/error.hpp"
#include "support/json/json.hpp"

namespace qz::params {

template <class T>
Result<T> parse(const json::Value& params) {
  static const json::Value empty = json::Value::object();
  auto read = json::from_tree<T>(params.is_null() ? empty : params);
  if (!read.ok()) return Error(ErrorKind::invalid_params, "invalid params: " + read.error().message());
  return read;
}

}  // namespace qz::params
