#include "sys/argv.hpp"

#include <unordered_map>

#include "sys/path_gate.hpp"

namespace qz::sys {

char* const* CStrings::get() {
  // Built on each call: moving the strings may move their characters (short strings live inline).
  ptrs_.clear();
  ptrs_.reserve(items_.size() + 1);
  for (auto& s : items_) ptrs_.push_back(s.data());
  ptrs_.push_back(nullptr);
  return ptrs_.data();
}

CStrings argv_of(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> items;
  items.reserve(args.size() + 1);
  items.emplace_back(program);
  items.insert(items.end(), args.begin(), args.end());
  return CStrings(std::move(items));
}

CStrings environment_with(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> vars;
  std::unordered_map<std::string, std::size_t> index;
  for (std::string& kv : environment()) {
    index[kv.substr(0, kv.find('='))] = vars.size();
    vars.push_back(std::move(kv));
  }
  for (const auto& [name, value] : env) {
    std::string kv = name + "=" + value;
    if (auto it = index.find(name); it != index.end()) {
      vars[it->second] = std::move(kv);
    } else {
      index.emplace(name, vars.size());
      vars.push_back(std::move(kv));
    }
  }
  return CStrings(std::move(vars));
}

}  // namespace qz::sys
