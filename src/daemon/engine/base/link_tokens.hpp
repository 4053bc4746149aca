#pragma once
// The links to the user's other machines, as far as the connection layer needs them: which machine a
// presented collaboration token belongs to. The collaboration subsystem owns and fills the links; every
// look-up takes the links' mutex for a short section.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::engine {

// One linked machine and the collaboration token issued to it.
struct Link {
  std::string machine_id;
  std::string token;
};

class LinkTokens {
 public:
  void set_links(std::vector<Link> links);

  // Whether one of the links has that machine id.
  bool has_link(std::string_view machine_id) const;

  // The machine id of the link whose issued token equals `token` (compared in constant time), or none.
  std::optional<std::string> machine_for_token(std::string_view token) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Link> links_;
};

}  // namespace qz::engine
