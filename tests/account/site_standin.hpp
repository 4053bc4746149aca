#pragma once
// The stand-in account site (standin/site.py) as a test sees it: started on 127.0.0.1 (plain http, or HTTPS
// with a test authority made for the run), answers scripted per endpoint, every request read back with
// whether its signature checked out.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proc_helpers.hpp"
#include "common/py_standin.hpp"
#include "common/temp_dir.hpp"
#include "common/test_authority.hpp"
#include "support/json/json.hpp"

extern char** environ;

namespace qz::testing {

class SiteStandin {
 public:
  explicit SiteStandin(bool tls = false) {
    namespace fsys = std::filesystem;
    root_ = dir_.path() / "site";
    fsys::create_directories(root_ / "answers");
    const fsys::path script = fsys::path(QZ_SOURCE_DIR) / "tests/account/standin/site.py";
    const fsys::path port_file = dir_.path() / "port";
    std::vector<std::string> argv = {script.native(), root_.native(), port_file.native()};
    if (tls) {
      const auto authority = make_test_authority(dir_.path());
      EXPECT_TRUE(authority.made);
      ca_ = authority.ca;
      argv.push_back(authority.cert.native());
      argv.push_back(authority.key.native());
    }
    standin_ = start_py_standin(std::move(argv), port_file);
    const std::string port = std::to_string(standin_.port);
    origin_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;
  }
  ~SiteStandin() { stop_py_standin(standin_); }
  SiteStandin(const SiteStandin&) = delete;
  SiteStandin& operator=(const SiteStandin&) = delete;

  const std::string& origin() const { return origin_; }
  const std::filesystem::path& ca() const { return ca_; }
  const std::filesystem::path& root() const { return root_; }

  // The answers of one endpoint ("link", "link_poll", "heartbeat", "unlink", "admit"), taken in order, the
  // last one staying.
  void script(const std::string& name, const std::vector<json::Value>& answers) {
    json::Value list = json::Value::array();
    for (const auto& a : answers) list.push_back(a);
    const auto path = root_ / "answers" / (name + ".json");
    {
      std::ofstream out(path.native() + ".tmp");
      out << list.dump();
    }
    std::filesystem::rename(path.native() + ".tmp", path);
  }
  static json::Value ok(json::Value body) { return json::Value{{"status", 200}, {"json", std::move(body)}}; }

  // The machine every request must come from.
  void expect_machine(const std::string& hex) { std::ofstream(root_ / "machine") << hex; }

  std::vector<json::Value> requests() const { return read_json_lines(root_ / "requests.jsonl"); }
  std::vector<json::Value> requests_to(const std::string& path) const {
    std::vector<json::Value> out;
    for (auto& r : requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // Every request so far carried a signature that checked out.
  bool all_signed() const {
    for (auto& r : requests())
      if (!r["sig_ok"].get<bool>()) return false;
    return true;
  }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path ca_;
  std::string origin_;
  PyStandin standin_;
};

}  // namespace qz::testing
