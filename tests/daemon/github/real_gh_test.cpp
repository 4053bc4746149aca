// The issue and pull-request methods with the real `gh` against a stand-in of GitHub's API on 127.0.0.1
// over TLS (a test authority in SSL_CERT_FILE, the stand-in named as an enterprise host by GH_HOST, the
// test's token in GH_TOKEN and GH_ENTERPRISE_TOKEN). Folders carry a github.com remote, as users' do; the
// repository named to gh (owner/repo) sends it to GH_HOST. Skipped where gh is not installed.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/temp_dir.hpp"
#include "core/git/git_fixture.hpp"
#include "daemon/github/issues.hpp"
#include "daemon/github/pulls.hpp"
#include "daemon/github/sign_in.hpp"
#include "daemon/rpc/rpc_fixture.hpp"
#include "support/json/json.hpp"
#include "support/rt_fixture.hpp"

// Runs the installed gh end to end in two surroundings. One starts a Python server with its own
// certificate and directs gh to it through environment variables; tests write the forge's content
// to issues.json and read what gh sent from requests.log. The other refuses all connections and
// leaves gh with its configuration files. Both make their changes in constructors, note the old
// value of each variable before touching it, and put the values back on destruction. Remembered
// logins are dropped at both ends, so that nothing passes from one environment into another.
extern char** environ;

namespace qz::github::testing {
namespace {

namespace fs = std::filesystem;
using qz::testing::read_file;
using qz::testing::write_file;

const fs::path kForgeApi = fs::path(QZ_SOURCE_DIR) / "tests/daemon/github/forge_api.py";
// The server accepts this token. The client normally gets the same one, and a test of a refused
// sign-in gives it another.
constexpr const char* kToken = "qz-test-token";

// Zero means that the shell found gh and that gh itself succeeded; a missing program gives a
// nonzero status.
bool have_gh() { return ::system("gh --version > /dev/null 2>&1") == 0; }

// The stand-in and the environment gh reads, set up before the runtime's threads exist.
class ForgeApiWorld {
 protected:
  // client_token is what gh will send, while the server is always started with kToken. The
  // openssl, python3 and waiting steps report failures with EXPECT, as a constructor can't end the
  // test.
  explicit ForgeApiWorld(std::string client_token) : api(tmp.path() / "api") {
    // Without gh nothing is started or changed. SetUp does the skipping, and the destructor copes
    // with this half-empty object.
    if (!have_gh()) return;
    fs::create_directories(api);
    const std::string tls = (tmp.path() / "tls").native();
    fs::create_directories(tls);
    // Makes an authority, then a server certificate signed by it. The address has to be in
    // subjectAltName because gh, a Go program, doesn't accept a host from the common name. The
    // steps are chained with &&, so "made" is printed only when all of them succeeded.
    const std::string made = qz::testing::sh(
        tls, "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
             " -days 2 -subj '/CN=qz test authority' 2>/dev/null"
             " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
             " -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null"
             " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
             " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
             " -days 2 -extfile ext 2>/dev/null && echo made");
    EXPECT_NE(made.find("made"), std::string::npos);
    // A valid start: the user octo and no issues. Tests replace it later, while the server is
    // already running.
    write_file(api / "issues.json", R"({"login":"octo","issues":[]})");
    const fs::path port_file = tmp.path() / "port";
    // The script takes its arguments by position: certificate, key, data directory, accepted token
    // and the file for the port.
    std::vector<std::string> argv = {"python3",           kForgeApi.native(), tls + "/server.pem",
                                     tls + "/server.key", api.native(),       kToken,
                                     port_file.native()};
    // posix_spawnp wants writable pointers with a null at the end. They point into argv's strings,
    // so argv mustn't change before the call.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&server_, "python3", nullptr, nullptr, cargv.data(), environ), 0);
    // The port is known only once the server has written it; until then there is no address to
    // give to gh.
    EXPECT_TRUE(rt::testing::eventually([&] { return fs::exists(port_file); }));
    const std::string host = "127.0.0.1:" + read_file(port_file);
    set("GH_HOST", host);
    set("GH_TOKEN", client_token);
    set("GH_ENTERPRISE_TOKEN", client_token);
    set("SSL_CERT_FILE", tls + "/ca.pem");
    set("GH_CONFIG_DIR", (tmp.path() / "gh-config").native());
    // Earlier tests in this process may have left answers found in another environment. They have
    // to go after the variables are set and before the first request.
    forget_login();
    forget_lists();
    forget_prs();
  }
  // Ends the server before its directory is deleted, since tmp is destroyed after this body.
  // waitpid collects the process so that no zombie stays.
  ~ForgeApiWorld() {
    // server_ is -1 when nothing was started, and kill with -1 would signal every process this
    // user may signal.
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    // Goes backwards so that a variable set twice ends with its oldest value. One that didn't
    // exist before is removed, not set to an empty text.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    forget_login();
    forget_lists();
    forget_prs();
  }
  void set(const std::string& name, const std::string& value) {
    // Copied into a string before the change, because setenv may invalidate the pointer getenv
    // returned.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Replaces the whole file and keeps the user octo; whatever else the file held, such as opened
  // pull requests, is lost. json_list has to be a JSON array.
  void issues(const std::string& json_list) {
    write_file(api / "issues.json", R"({"login":"octo","issues":)" + json_list + "}");
  }

  // Declared before api, whose initial value is built from it.
  qz::testing::TempDir tmp;
  fs::path api;

 private:
  pid_t server_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The base order matters: the environment is set before the RPC fixture is constructed and
// restored after it is destroyed, so no variable changes while its threads run.
class RealGh : public ForgeApiWorld, public rpc::testing::RpcTest {
 protected:
  explicit RealGh(std::string client_token = kToken) : ForgeApiWorld(std::move(client_token)) {}
  void SetUp() override {
    // Skipping here also keeps the test body from running, which a check in the constructor
    // couldn't do.
    if (!have_gh()) GTEST_SKIP() << "gh is not installed (scripts/setup.sh installs it)";
    qz::testing::isolate_git();
    folder = tmp.path() / "work";
    fs::create_directories(folder);
    qz::testing::sh(folder, "git init -q && git remote add origin git@github.com:o/r.git");
  }
  json::Value call(const std::string& method, const json::Value& params) {
    return json::Value::parse(line(method, params.dump()));
  }
  fs::path folder;
};

TEST_F(RealGh, StatusListAndGetAnswerFromTheForge) {
  // Issue 2 leaves out labels, assignees, body and comments, and 43 is marked as a pull request.
  // Together with the closed 42 they show what a plain list has to leave out.
  issues(R"([
    {"number":1,"title":"crash on start","state":"OPEN","url":"https://github.com/o/r/issues/1",
     "updatedAt":"2024-01-01T00:00:00Z","labels":["bug"],"assignees":["Octo"],"body":"first body",
     "comments":[{"author":"ann","body":"later","createdAt":"2024-01-03T00:00:00Z"},
                 {"author":null,"body":"earlier","createdAt":"2024-01-02T00:00:00Z"}]},
    {"number":2,"title":"newer","state":"OPEN","url":"https://github.com/o/r/issues/2","updatedAt":"2024-02-01T00:00:00Z"},
    {"number":42,"title":"old crash","state":"CLOSED","url":"https://github.com/o/r/issues/42","updatedAt":"2020-01-01T00:00:00Z"},
    {"number":43,"title":"a pr","state":"OPEN","url":"https://github.com/o/r/pull/43","pull":true}])");

  EXPECT_EQ(call("issue.status", {{"path", folder.native()}})["result"],
            json::Value::parse(R"({"cli":"ready","login":"octo","repo":"o/r","detail":null})"));

  auto listed = call("issue.list", {{"path", folder.native()}})["result"];
  EXPECT_EQ(listed["repo"], "o/r");
  // 42 is closed and 43 is a pull request, so two remain, and the newer 2 comes before 1.
  ASSERT_EQ(listed["issues"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["issues"][0]["key"], "#2");
  // Assigned to "Octo" while the login is octo: gh's real output passes through the same
  // comparison without regard to case.
  EXPECT_EQ(listed["issues"][1],
            json::Value::parse(R"({"provider":"github","key":"#1","number":1,"title":"crash on start",)"
                               R"("url":"https://github.com/o/r/issues/1","state":"open","state_label":"open",)"
                               R"("labels":["bug"],"updated_at_ms":1704067200000,"assigned_to_me":true})"));

  // "#42" searches 42 and looks the closed issue up directly: it comes first.
  auto found = call("issue.list", {{"path", folder.native()}, {"query", "#42"}})["result"]["issues"];
  ASSERT_GE(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["key"], "#42");
  EXPECT_EQ(found[0]["state"], "closed");

  // Parameters may also come as an array, here path and then number.
  auto one = call("issue.get", json::Value::array({folder.native(), 1}))["result"];
  EXPECT_EQ(one["body"], "first body");
  // Sorted by time although the forge gave the later comment first; the missing author becomes an
  // empty string.
  EXPECT_EQ(one["comments"], json::Value::parse(R"([{"author":"","body":"earlier","created_at_ms":1704153600000},)"
                                                R"({"author":"ann","body":"later","created_at_ms":1704240000000}])"));
  EXPECT_EQ(one["branch_name"], json::Value());

  // Both an unknown number and a pull request's number answer -32001. The checks after these
  // separate a missing parameter (-32602) from an unknown method (-32601).
  EXPECT_EQ(call("issue.get", {{"path", folder.native()}, {"number", 99}})["error"],
            json::Value::parse(R"({"code":-32001,"message":"Issue #99 wasn't found in o/r."})"));
  EXPECT_EQ(call("issue.get", {{"path", folder.native()}, {"number", 43}})["error"],
            json::Value::parse(R"({"code":-32001,"message":"#43 in o/r is a pull request, not an issue."})"));
  EXPECT_EQ(call("issue.get", {{"path", folder.native()}})["error"]["code"], -32602);
  EXPECT_EQ(call("issue.close", {{"path", folder.native()}})["error"],
            json::Value::parse(R"({"code":-32601,"message":"unknown method: issue.close"})"));
}

// git.pr.create and git.pr.status on a github.com checkout while GH_HOST names another host: gh is told the
// repository and the branch, so it asks that host and reads no remotes.
TEST_F(RealGh, PullRequestsOpenAndReadOnTheNamedHost) {
  qz::testing::sh(folder,
                  "git checkout -q -b main && git commit -q --allow-empty -m init && git checkout -q -b feature");
  // No base is named, so it has to be found from the branches; the title's blanks must be gone
  // before gh sees it.
  auto created = call("git.pr.create", {{"path", folder.native()}, {"title", " Fix it "}, {"body", "why"}});
  EXPECT_EQ(created["result"],
            json::Value::parse(R"({"number":12,"url":"https://github.com/o/r/pull/12","state":"open","draft":false,)"
                               R"("checks":"none","review":null})"))
      << created.dump();
  // What the forge was asked to open.
  json::Value input;
  // One JSON object to a line. The request's body is itself JSON held in a string, so it is parsed
  // a second time to reach the mutation's input.
  const std::string log = read_file(api / "requests.log");
  for (std::size_t at = 0, nl; at < log.size(); at = nl + 1) {
    nl = log.find('\n', at);
    auto request = json::Value::parse(log.substr(at, nl - at));
    const std::string body = request["body"].get<std::string>();
    if (body.find("mutation PullRequestCreate") != std::string::npos)
      input = json::Value::parse(body)["variables"]["input"];
  }
  EXPECT_EQ(input["title"], "Fix it") << log;
  EXPECT_EQ(input["body"], "why");
  EXPECT_EQ(input["baseRefName"], "main");
  EXPECT_EQ(input["headRefName"], "feature");

  // Read from the forge again once the remembered answer is dropped: its checks now run.
  forget_prs();
  // The opened request is in this file by now, so the file is read, changed and written back;
  // issues() would have removed it.
  auto data = json::Value::parse(read_file(api / "issues.json"));
  data["pulls"][0]["checks"] =
      json::Value::parse(R"([{"__typename":"CheckRun","status":"IN_PROGRESS","conclusion":""}])");
  write_file(api / "issues.json", data.dump());
  auto status = call("git.pr.status", {{"path", folder.native()}});
  EXPECT_EQ(status["result"]["pr"]["number"], 12) << status.dump();
  EXPECT_EQ(status["result"]["pr"]["checks"], "pending") << status.dump();

  // A branch without one.
  qz::testing::sh(folder, "git checkout -q -b other");
  // Otherwise the answer remembered for feature could be returned for this branch.
  forget_prs();
  EXPECT_EQ(call("git.pr.status", {{"path", folder.native()}})["result"], json::Value::parse(R"({"pr":null})"));
}

// The server still expects kToken, so it refuses what gh sends. gh has a token here, just not an
// accepted one.
class RealGhWrongToken : public RealGh {
 protected:
  RealGhWrongToken() : RealGh("wrong") {}
};

TEST_F(RealGhWrongToken, IsASignedOutGh) {
  // Status reports the sign-in problem inside a normal result, while the list below fails with the
  // same sentence as its error.
  auto status = call("issue.status", json::Value::object())["result"];
  EXPECT_EQ(status["cli"], "signed_out");
  EXPECT_EQ(status["detail"], std::string(kGhSignedOut));
  EXPECT_EQ(call("issue.list", {{"path", folder.native()}})["error"],
            (json::Value{{"code", -32000}, {"message", std::string(kGhSignedOut)}}));
}

// gh with a login stored in its hosts.yml and no network: every connection goes to a proxy address on
// loopback that refuses it (a bound socket that never listens), so `gh api user` fails the way it does
// offline and only what gh reads from its own files is left.
class OfflineStoredLogin {
 protected:
  OfflineStoredLogin() {
    if (!have_gh()) return;
    // Closed on exec, so a gh started later doesn't inherit it. It stays open through the test,
    // which keeps the port from going to a program that would answer.
    refuser_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is 0, so bind lets the system choose a free one and getsockname reads back
    // which it was.
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(refuser_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(refuser_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    config = tmp.path() / "gh-config";
    fs::create_directories(config);
    // Programs differ in which spelling they read, so both are set and a value from the user's
    // shell can't win.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) set(name, proxy);
    // Names a host that isn't asked for, in place of an inherited exception that could let gh go
    // round the proxy.
    for (const char* name : {"NO_PROXY", "no_proxy"}) set(name, "qz.invalid");
    // gh prefers a token from the environment to a stored login, and GH_HOST would make it look
    // under another host than github.com in hosts.yml.
    for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GH_HOST"})
      unset(name);
    // gh words its request to sign in after these ("set the GH_TOKEN environment variable" under CI): the
    // test is of a user's machine, where gh asks for `gh auth login`.
    for (const char* name : {"CI", "GITHUB_ACTIONS"}) unset(name);
    set("GH_CONFIG_DIR", config.native());
    forget_login();
  }
  ~OfflineStoredLogin() {
    if (refuser_ >= 0) ::close(refuser_);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    forget_login();
  }
  void set(const std::string& name, const std::string& value) {
    keep(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    keep(name);
    ::unsetenv(name.c_str());
  }

  qz::testing::TempDir tmp;
  fs::path config;

 private:
  // Has to run before the variable changes. A variable that didn't exist is noted as no value,
  // which the destructor turns into a removal.
  void keep(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  int refuser_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// As in RealGh, the environment comes first among the bases and so outlives the runtime's fixture.
// No RPC is needed: login() is called directly.
class RealGhOffline : public OfflineStoredLogin, public rt::testing::RtTest {
 protected:
  void SetUp() override {
    if (!have_gh()) GTEST_SKIP() << "gh is not installed (scripts/setup.sh installs it)";
  }
  // Folds the three outcomes of a login into one string, so that a failed test shows which one it
  // was and with what message.
  std::string who() {
    auto l = run([]() -> rt::awaitable<Login> {
      auto op = login();
      auto got = co_await std::move(op);
      co_return got;
    });
    if (auto* s = std::get_if<SignedIn>(&l)) return "in:" + s->login;
    if (auto* f = std::get_if<LoginFailed>(&l)) return "failed:" + f->message;
    return "missing";
  }
};

TEST_F(RealGhOffline, AStoredLoginIsFoundWithoutTheNetwork) {
  write_file(config / "hosts.yml", "github.com:\n    oauth_token: gho_stored_for_test\n    user: octo\n"
                                   "    git_protocol: https\n");
  // Readable by its owner alone, as fits a file with a token in it.
  fs::permissions(config / "hosts.yml", fs::perms(0600));
  // With the connection refused, the name can come only from the user entry of the file just
  // written.
  EXPECT_EQ(who(), "in:octo");

  // Nothing stored: gh asks for a sign-in.
  forget_login();
  fs::remove(config / "hosts.yml");
  EXPECT_EQ(who(), "failed:" + std::string(kGhSignedOut));
}

}  // namespace
}  // namespace qz::github::testing
