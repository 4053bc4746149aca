#pragma once
// A table row for the parameter reader: a record, a `params` text and the outcome expected ("" for accepted,
// otherwise the full -32602 message).

#include <gtest/gtest.h>

#include <string>

#include "daemon/params/parse.hpp"

namespace qz::testing {

struct ParamsCase {
  std::string (*read)(const json::Value&);
  const char* params;  // JSON text; empty for an absent `params`
  std::string want;
};

template <class T>
std::string read_as(const json::Value& params) {
  auto r = params::parse<T>(params);
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_params);
  return r.error().message();
}

inline void run_params_cases(const std::vector<ParamsCase>& cases) {
  for (const auto& c : cases) {
    json::Value v = *c.params == '\0' ? json::Value() : json::Value::parse(c.params);
    EXPECT_EQ(c.read(v), c.want) << c.params;
  }
}

}  // namespace qz::testing
