#pragma once
// A fresh folder under the system temp dir, removed with everything in it when the test ends.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qz::testing {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& base) {
    std::string tmpl = (base / "qz-test-XXXXXX").native();
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The permission bits of what the path names.
inline unsigned file_mode(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask);
}

inline void write_file(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Sets an environment variable for one scope and restores the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old), had_ = true;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// A folder `name` in a fresh TempDir, for a death test: its child runs the test again from its start and
// ends without running destructors, so it takes the parent's folder from the environment under `var`
// instead of making one of its own that nothing would remove.
struct DeathTestDir {
  explicit DeathTestDir(const char* var, const std::string& name = "data") {
    if (const char* given = std::getenv(var)) {
      dir = given;
    } else {
      tmp.emplace();
      dir = tmp->path() / name;
    }
    env.emplace(var, dir.c_str());
  }
  std::optional<TempDir> tmp;
  std::filesystem::path dir;
  std::optional<ScopedEnv> env;
};

}  // namespace qz::testing
