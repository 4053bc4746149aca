#pragma once
// Checks edits of agents' configuration files with Python's own readers (tomllib and json), every case in
// one python3 process: the file after the edit must read as the file before it plus exactly the intended
// change, with every other value of the same type and value (numbers compared by their exact value).

#include <optional>
#include <string>
#include <vector>

namespace qz::adapters::setup::testing {

struct EditCheck {
  bool toml = false;                  // tomllib, or json
  std::optional<std::string> before;  // the file before the edit (none: no file)
  std::string after;                  // the file the edit gave
  std::string servers_key;            // the member holding the servers
  std::string name;                   // the server's name
  std::optional<std::string> entry;   // the entry set, as JSON; none for a removal
};

// Per case "OK", or "ERROR ..." / "DIFF ..." telling what Python saw.
std::vector<std::string> python_check(const std::vector<EditCheck>& cases);

// Per text: "OK" when tomllib reads it, otherwise "ERROR".
std::vector<std::string> python_reads_toml(const std::vector<std::string>& texts);

}  // namespace qz::adapters::setup::testing
