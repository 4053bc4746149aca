#pragma once
// harness/status/: detection: which agents are installed and signed in.
//
// What detection found for one agent of the table: installed or not (and why), its version and whether
// it is signed in. Detection never fails: a script that cannot run, hangs or prints nothing usable gives
// an "undetermined" record saying so.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::adapters {
struct HarnessDef;
}

namespace qz::harness_status {

struct HarnessStatus {
  std::string harness;
  std::optional<std::string> subscription_url;
  std::string label;
  bool installed = false;
  bool undetermined = false;
  std::optional<std::string> version;
  std::string auth = "unknown";  // "yes", "no" or "unknown"
  std::string detail;
  bool can_uninstall = false;
  const adapters::HarnessDef* def = nullptr;  // for its sign-in methods; null outside the table

  bool operator==(const HarnessStatus&) const = default;
};

// One way to sign in to a harness: a login program run for the user, or a pasted secret.
struct SignInMethod {
  std::string id;
  bool login = false;
  std::string label;
  std::string hint;
  std::optional<std::string> secret_label;
  std::optional<std::string> command;
};
// The table row's sign-in methods; none outside the table.
std::vector<SignInMethod> sign_in_methods(const HarnessStatus& s);

// The record of a detection that produced nothing.
HarnessStatus undetected(std::string_view id, std::string detail);

// The record the script's output gives for `def` (its row, then the lowest-version rules).
HarnessStatus from_output(const adapters::HarnessDef& def, std::string_view out);

// Runs the row's script under a login shell in a process group of its own, killed with its group after
// `limit`. Blocks: run it on the blocking pool.
HarnessStatus detect_def(const adapters::HarnessDef& def, std::chrono::milliseconds limit = std::chrono::seconds(6));

}  // namespace qz::harness_status
