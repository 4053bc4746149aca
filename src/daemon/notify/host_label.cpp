#include "daemon/notify/host_label.hpp"

#include <sys/utsname.h>

#include "support/text.hpp"

namespace qz::push {

std::string host_label_of(std::string_view node_name) {
  std::string label = text::lossy_utf8(node_name);
  constexpr std::string_view suffix = ".local";
  while (label.size() >= suffix.size() && label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0)
    label.resize(label.size() - suffix.size());
  return label;
}

std::string host_label() {
  struct utsname u;
  if (::uname(&u) != 0) return {};
  return host_label_of(u.nodename);
}

}  // namespace qz::push
