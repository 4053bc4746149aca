// A byte buffer's steps, each done to a std::string as well: after every step both hold the same bytes,
// through growth, shrinking, dropping from the front and appends of the buffer's own bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.hpp"

namespace {

struct Step {
  const char* what;
  std::function<void(qz::Bytes&)> on_bytes;
  std::function<void(std::string&)> on_string;
};

TEST(Bytes, EveryStepLeavesTheBytesAStringWouldHold) {
  const std::string long_text(70000, 'q');
  // Bytes written into room made for overwriting, as a read fills it.
  auto fill = [](qz::Bytes& b, std::size_t n, char c) {
    const std::size_t at = b.size();
    b.resize_for_overwrite(at + n);
    std::memset(b.data() + at, c, n);
  };
  const std::vector<Step> steps = {
      {"append to empty", [](qz::Bytes& b) { b.append("hello"); }, [](std::string& s) { s.append("hello"); }},
      {"append nothing", [](qz::Bytes& b) { b.append(""); }, [](std::string&) {}},
      {"one char", [](qz::Bytes& b) { b += ','; }, [](std::string& s) { s += ','; }},
      {"fill past capacity", [&](qz::Bytes& b) { fill(b, 5000, 'x'); }, [](std::string& s) { s.append(5000, 'x'); }},
      {"shrink keeps the front", [](qz::Bytes& b) { b.resize_for_overwrite(7); }, [](std::string& s) { s.resize(7); }},
      {"grow within capacity", [&](qz::Bytes& b) { fill(b, 100, 'y'); }, [](std::string& s) { s.append(100, 'y'); }},
      {"drop the front", [](qz::Bytes& b) { b.erase_front(3); }, [](std::string& s) { s.erase(0, 3); }},
      {"drop more than held", [](qz::Bytes& b) { b.erase_front(1000); }, [](std::string& s) { s.clear(); }},
      {"append a long text", [&](qz::Bytes& b) { b += long_text; }, [&](std::string& s) { s += long_text; }},
      // Its own bytes, once so that the buffer must grow meanwhile and once so that it need not.
      {"append itself, growing",
       [](qz::Bytes& b) {
         b.append(b.view());
         b.append(b.view().substr(0, 10));
       },
       [](std::string& s) {
         s += std::string(s);
         s += s.substr(0, 10);
       }},
      {"assign a part of itself", [](qz::Bytes& b) { b.assign(b.view().substr(5, 20)); },
       [](std::string& s) { s = s.substr(5, 20); }},
      {"assign other text", [](qz::Bytes& b) { b.assign("{\"seq\":1}"); }, [](std::string& s) { s = "{\"seq\":1}"; }},
      {"copy", [](qz::Bytes& b) { b = qz::Bytes(b); }, [](std::string&) {}},
      {"clear", [](qz::Bytes& b) { b.clear(); }, [](std::string& s) { s.clear(); }},
  };
  qz::Bytes bytes;
  std::string model;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.on_bytes(bytes);
    step.on_string(model);
    ASSERT_EQ(bytes.size(), model.size());
    EXPECT_TRUE(bytes == model);
    EXPECT_GE(bytes.capacity(), bytes.size());
    EXPECT_EQ(bytes.empty(), model.empty());
  }
}

TEST(Bytes, AMovedBufferKeepsItsBytesWhereTheyWere) {
  qz::Bytes a("page of events");
  const char* at = a.data();
  qz::Bytes b = std::move(a);
  EXPECT_EQ(b.data(), at);
  EXPECT_TRUE(b == "page of events");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty and usable
  a += "again";
  EXPECT_TRUE(a == "again");
  b = std::move(a);
  EXPECT_TRUE(b == "again");
}

}  // namespace
