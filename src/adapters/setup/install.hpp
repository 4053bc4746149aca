#pragma once
// The installation, detection and sign-in columns of the agent table. The records are constants that the
// harness-management code runs on; nothing here runs a command itself.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace qz::adapters {
struct HarnessDef;
}

namespace qz::adapters::setup {

// One install channel: the tool it needs ("curl", "npm" or "brew") and three shell texts.
struct Installer {
  std::string_view kind;
  std::string_view install;
  std::string_view owns;  // succeeds when this channel installed the program now present
  std::string_view uninstall;
};

// A lowest usable version; applies when the version output begins with `prefix` (empty: always).
struct MinVersion {
  std::string_view prefix;
  std::string_view min;
  std::optional<std::string_view> reason;
};

// Where a pasted secret goes.
namespace store {
// A JSON file in a folder that `env` may move; a provider-keyed file keeps the secret under the provider's
// name in the form the agent's own sign-in writes.
struct JsonFile {
  std::string_view env;
  std::string_view dir;   // home-relative, when `env` is unset or empty
  std::string_view file;  // within the folder
  std::string_view key;   // the member, or the provider's name
  bool provider_keyed = false;
};
// A `NAME=value` line in a home-relative file.
struct Dotenv {
  std::string_view file;
  std::string_view var;
};
struct EnvExtra {
  std::string_view name;
  std::string_view value;
};
// Held by the daemon and set, with the extras, in the environment of the agent processes it starts.
struct Env {
  std::string_view var;
  std::span<const EnvExtra> extra;
};
// Validates the pasted text and gives the file's content; the error's message is for the user.
using Renderer = Result<std::string> (*)(std::string_view pasted);
struct File {
  std::string_view file;  // home-relative
  Renderer render = nullptr;
};
// Sign-in jobs store nothing themselves.
struct None {};
}  // namespace store

using AuthStore = std::variant<store::JsonFile, store::Dotenv, store::Env, store::File, store::None>;

struct HarnessAuthMethod {
  std::string_view id;
  std::string_view label;
  std::string_view hint;
  std::optional<std::string_view> secret_label;
  std::optional<std::string_view> command;
  bool login = false;  // a sign-in job; otherwise a pasted secret
  AuthStore store = store::None{};

  // What clients see: "login" or "paste".
  std::string_view kind() const { return login ? "login" : "paste"; }
};

// The methods of a row usable for named accounts, following the row's credential source. Unknown ids and
// rows without account methods give the empty list.
std::vector<const HarnessAuthMethod*> account_methods(std::string_view id);

}  // namespace qz::adapters::setup
