#pragma once
// A harness's sign-in as a client of a running `qz serve` sees it: its record in `harness.status`, and a
// key pasted through `harness.auth_set`, whose answer must show the harness signed in without the key.

#include <gtest/gtest.h>

#include <string>

#include "daemon/server/peer.hpp"

namespace qz::server::testing {

// The harness's record in the daemon's detection (null when it lists no such harness).
inline json::Value harness_status_of(Peer& c, const std::string& harness) {
  auto answer = c.call("harness.status", "{}");
  for (const auto& h : answer["result"]["harnesses"])
    if (h["harness"] == harness) return h;
  return json::Value();
}

// Pastes `secret` for the harness's `method`; the status the daemon answered with.
inline json::Value paste_key(Peer& c, const std::string& harness, const std::string& method,
                             const std::string& secret) {
  auto pasted = c.call("harness.auth_set",
                       R"({"harness":")" + harness + R"(","method":")" + method + R"(","secret":")" + secret + "\"}");
  EXPECT_TRUE(pasted.contains("result")) << pasted.dump();
  EXPECT_EQ(pasted["result"]["status"]["auth"], "yes") << pasted.dump();
  EXPECT_EQ(pasted.dump().find(secret), std::string::npos);
  return pasted["result"]["status"];
}

}  // namespace qz::server::testing
