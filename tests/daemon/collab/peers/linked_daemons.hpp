#pragma once
// Two real `qz serve` daemons linked as the app links them: their data dirs prepared before start, and a
// link from one to the other made over their sockets.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/server/peer.hpp"
#include "support/json/json.hpp"

namespace qz::collab::peers::testing {

// A daemon's data dir: its machine id, and settings under which chats of linked machines may message any
// chat here.
inline void prepare(const std::filesystem::path& dir, const std::string& self) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "machine.id") << self << "\n";
  std::ofstream(dir / "collab.json")
      << R"({"enabled":true,"max_children":4,"default_workspace":"shared","external":"ask","global_access":true})";
}

// Links `from` to `to` as the app does: `to`'s pairing string and a token `to` mints for `from`, stored on
// `from`. Answers the token.
inline std::string link(server::testing::Peer& from, const std::string& from_machine, const std::string& from_name,
                        server::testing::Peer& to, const std::string& to_machine, const std::string& to_name) {
  using json::Value;
  const Value pairing = to.call("collab.pairing", "{}");
  EXPECT_TRUE(pairing.contains("result")) << pairing.dump();
  const std::string token =
      to.call("collab.mint_token", Value{{"machine", from_machine}, {"machine_name", from_name}}.dump())["result"]
          .value("token", "");
  const Value params{{"machine", to_machine},
                     {"machine_name", to_name},
                     {"pairing", pairing["result"].value("pairing", "")},
                     {"token", token}};
  EXPECT_EQ(from.call("collab.set_link", params.dump())["result"], Value::object());
  return token;
}

}  // namespace qz::collab::peers::testing
