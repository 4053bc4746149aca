#include <cstdlib>
#include <filesystem>

#include "adapters/proc/proc.hpp"
#include "sys/path_gate.hpp"

namespace qz::adapters::proc {

namespace fs = std::filesystem;

namespace {
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}
}  // namespace

std::optional<std::string> node_paired_path(std::string_view program, std::optional<std::string_view> daemon_path) {
  std::string_view path = daemon_path.value_or("");
  fs::path file;
  if (program.find('/') != std::string_view::npos) {
    file = fs::path(program);
  } else {
    bool found = false;
    for (std::size_t at = 0;;) {
      std::size_t colon = path.find(':', at);
      std::string_view entry = path.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
      // An empty entry is the current folder.
      fs::path candidate = fs::path(entry) / fs::path(program);
      if (regular_file(candidate)) {
        file = std::move(candidate);
        found = true;
        break;
      }
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
    if (!found) return std::nullopt;
  }
  if (file.empty() || file == file.root_path()) return std::nullopt;
  fs::path parent = file.parent_path();
  if (!regular_file(parent / "node")) return std::nullopt;
  std::string dir = parent.string();
  if (dir.find(':') != std::string::npos) return std::nullopt;
  return dir + ":" + std::string(path);
}

void pair_node_runtime(EnvList& env, std::string_view program) {
  const std::optional<std::string> daemon = sys::program_path();
  auto paired = node_paired_path(program, daemon ? std::optional<std::string_view>(*daemon) : std::nullopt);
  if (!paired) return;
  for (auto& [name, value] : env)
    if (name == "PATH") value = *paired;
  bool present = false;
  for (const auto& kv : env) present = present || kv.first == "PATH";
  if (!present) env.emplace_back("PATH", std::move(*paired));
}

}  // namespace qz::adapters::proc
