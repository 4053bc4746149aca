/*
 * Checks a label against a fixed character set before joining it to the checkpoint ref prefix, and
 * tests whether a path or a folder above it is in a recorded set. Both work on their arguments
 * alone, with no shared state.
 */
#include "adapters/checkpoint/label.hpp"

#include "adapters/checkpoint/git.hpp"

namespace qz::adapters::checkpoint {

namespace {

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 200) return false;
  for (char c : label) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  // Names git itself refuses in a ref are caught here too: "t-1.lock" passes the character loop
  // but fails on its ending.
  if (label.front() == '-' || label.front() == '.') return false;
  if (label.back() == '.' || label.ends_with(".lock")) return false;
  return label.find("..") == std::string_view::npos;
}

}  // namespace

Result<std::string> checkpoint_ref(std::string_view label) {
  if (!valid_label(label))
    return Error(ErrorKind::invalid_params,
                 "invalid checkpoint label " + quoted_text(label) + " (expected [A-Za-z0-9._-], e.g. t-<uuid>)");
  return std::string(kCheckpointRefs) + std::string(label);
}

bool is_recorded(const std::set<std::string>& uncovered, std::string_view path) {
  if (uncovered.empty()) return false;
  if (uncovered.contains(std::string(path))) return true;
  // For "a/b/c" this looks up "a", then "a/b". Cutting only at slashes keeps "ab" from covering
  // "abc/x".
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (uncovered.contains(std::string(path.substr(0, slash)))) return true;
  return false;
}

}  // namespace qz::adapters::checkpoint
