#pragma once
// Small helpers shared by the protocol tests.

#include <gtest/gtest.h>

#include <string>

#include "support/json/json.hpp"

namespace qzt {

// Reads `text` as T and returns the failure message, or "" when it read.
template <class T>
std::string read_error(std::string_view text) {
  auto r = qz::json::from_text<T>(text);
  return r.ok() ? std::string() : r.error().message();
}

template <class T>
std::string tree_error(std::string_view text) {
  auto v = qz::json::parse(text);
  if (!v.ok()) return "bad test json: " + v.error().message();
  auto r = qz::json::from_tree<T>(*v);
  return r.ok() ? std::string() : r.error().message();
}

template <class T>
T read_ok(std::string_view text) {
  auto r = qz::json::from_text<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : T{};
}

template <class T>
T tree_ok(std::string_view text) {
  auto v = qz::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = qz::json::from_tree<T>(*v);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : T{};
}

// Text and tree forms agree, and the text reads back to an equal record.
template <class T>
std::string round_trip(const T& v) {
  std::string text = qz::json::to_text(v);
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(v)), text);
  auto back = qz::json::from_text<T>(text);
  EXPECT_TRUE(back.ok()) << text << ": " << (back.ok() ? "" : back.error().message());
  if (back.ok()) {
    EXPECT_TRUE(*back == v) << text;
  }
  return text;
}

}  // namespace qzt
