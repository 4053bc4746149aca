#pragma once
// Small helpers shared by the protocol tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// One reading case: a reader (read_error<T> from text, tree_error<T> from a tree), its input and the failure
// expected ("" when it must read).
struct ReadCase {
  std::string (*read)(std::string_view);
  std::string input;
  std::string want;
};

inline void run_read_cases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.input;
}

// The keys of a written record, in order.
template <class T>
std::vector<std::string> keys_of(const T& v) {
  std::vector<std::string> keys;
  auto tree = qz::json::to_tree(v);
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Text and tree forms agree, and the text reads back to an equal record.
template <class T>
std::string round_trip(const T& v) {
  std::string text = qz::json::to_text(v);
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(v)), text);
  auto back = qz::json::from_text<T>(text);
  EXPECT_TRUE(back.ok()) << text << ": " << (back.ok() ? "" : back.error().message());
  if (back.ok()) { EXPECT_TRUE(*back == v) << text; }
  return text;
}

}  // namespace qzt
