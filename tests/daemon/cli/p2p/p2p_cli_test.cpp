// `qz p2p`: the identity block, the saved setting, and bringing a scripted daemon and service in line.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "core/settings/p2p_setting.hpp"
#include "daemon/cli/account/cli.hpp"
#include "daemon/collab/peers/pairing.hpp"
#include "daemon/cli/p2p/p2p_cli.hpp"
#include "daemon/cli/service/service.hpp"
#include "daemon/run_qz.hpp"
#include "support/json/json.hpp"

namespace qz {
namespace {

namespace fsys = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Answers each connection's system.status with the current scripted line (none: close at once).
class StatusDaemon {
 public:
  explicit StatusDaemon(const fsys::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~StatusDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void answer(std::string result) {
    std::lock_guard l(m_);
    line_ = "{\"id\":1,\"result\":" + result + "}\n";
  }
  void answer_line(std::string line) {
    std::lock_guard l(m_);
    line_ = std::move(line);
  }
  int calls() { return calls_.load(); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') request += ch;
      ++calls_;
      std::string line;
      {
        std::lock_guard l(m_);
        line = line_;
      }
      (void)::write(c, line.data(), line.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::string line_;
  std::atomic<int> calls_{0};
};

struct Captured {
  std::ostringstream out;
  std::ostringstream err;
  p2p_cli::Io io{out, err, std::chrono::milliseconds(0), std::chrono::milliseconds(1)};
};

TEST(P2pCli, FirstRunPrintsIdentityAndPairing) {
  TempDir dir;
  const auto data = dir / "data";
  auto ran = testing::run_program({{"p2p", "--data-dir", data.native()}, {{"QZ_RELAY_URL", std::nullopt}}});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string key_hex = read_file(data / "p2p.key");
  const std::string token = read_file(data / "qz.token");
  EXPECT_FALSE(fsys::exists(data / "p2p.json"));
  std::istringstream lines(ran.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 8u) << ran.out;
  EXPECT_TRUE(std::regex_match(got[0], std::regex("endpoint id: [0-9a-f]{64}")));
  EXPECT_EQ(got[1], "relay:       https://relay.quillory.com/");
  EXPECT_EQ(got[2], "relay from:  default");
  EXPECT_EQ(got[3], "linked:      no");
  EXPECT_EQ(got[4], "token:       " + token);
  EXPECT_EQ(got[5], "");
  EXPECT_EQ(got[6], "pairing string (paste into the Quillory client):");
  auto pairing = collab::peers::parse_pairing(got[7]);
  ASSERT_TRUE(pairing.ok()) << pairing.error().to_string();
  EXPECT_EQ(pairing->id, got[0].substr(13));
  EXPECT_EQ(pairing->relays, std::vector<std::string>{"https://relay.quillory.com/"});
  EXPECT_EQ(pairing->token, token);
  EXPECT_EQ(ran.err, "Pair it from a signed-in Quillory app to activate the relay.\n");

  auto again = testing::run_program({{"p2p", "--data-dir", data.native()}, {{"QZ_RELAY_URL", "https://env.example"}}});
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(read_file(data / "p2p.key"), key_hex);
  EXPECT_NE(again.out.find("relay:       https://env.example/\nrelay from:  env\n"), std::string::npos);
  EXPECT_EQ(again.err, "");
}

TEST(P2pCli, SavedRelaysTable) {
  ScopedEnv env("QZ_RELAY_URL", nullptr);
  struct Case {
    std::vector<std::string> saved_before;
    std::vector<std::string> values;
    std::string error;                     // empty: success
    std::vector<std::string> saved_after;  // when the command succeeds
  };
  const Case cases[] = {
      {{},
       {"https://a.example", "https://b.example, https://a.example/"},
       "",
       {"https://a.example/", "https://b.example/"}},
      {{"https://a.example/"}, {"default"}, "", {}},
      {{"https://a.example/"}, {"  "}, "", {"https://a.example/"}},
      {{"https://a.example/"},
       {"default", "https://b.example"},
       "--relay-url default cannot be combined with relay urls",
       {}},
      {{"https://a.example/"}, {"not-a-url"}, "invalid relay url `not-a-url`", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    core::settings::p2p::Setting before;
    before.set_relays(c.saved_before);
    ASSERT_TRUE(core::settings::p2p::save_setting(dir.path(), before).ok());
    Captured run;
    auto done = p2p_cli::run(dir.path(), c.values, p2p_cli::Mode::show, run.io);
    auto after = core::settings::p2p::load_setting(dir.path());
    ASSERT_TRUE(after.ok());
    if (c.error.empty()) {
      ASSERT_TRUE(done.ok()) << done.error().to_string();
      EXPECT_EQ(after->relays(), c.saved_after);
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().to_string().rfind(c.error, 0), 0u) << done.error().to_string();
      EXPECT_EQ(after->relays(), c.saved_before);  // nothing saved
      EXPECT_EQ(run.out.str(), "");
    }
  }
}

TEST(P2pCli, DisableWithoutDaemon) {
  TempDir dir;
  core::settings::p2p::Setting on;
  on.enabled = true;
  ASSERT_TRUE(core::settings::p2p::save_setting(dir.path(), on).ok());
  Captured run;
  ASSERT_TRUE(p2p_cli::run(dir.path(), {}, p2p_cli::Mode::disable, run.io).ok());
  EXPECT_EQ(run.out.str(), "p2p disabled for " + dir.path().native() + "\n");
  EXPECT_EQ(run.err.str(), "");
  EXPECT_FALSE(core::settings::p2p::load_setting(dir.path())->enabled);
  EXPECT_FALSE(fsys::exists(dir / "p2p.key"));
}

TEST(P2pCli, ListensElsewhere) {
  const std::vector<p2p::RelayUrl> ours{{"https://a.example/"}, {"https://b.example/"}};
  struct Case {
    std::string status;
    bool elsewhere;
  };
  const Case cases[] = {
      {R"([])", false},
      {R"({"p2p":true})", false},
      {R"({"p2p_relays":["https://b.example","https://a.example/"]})", false},
      {R"({"p2p_relays":["https://a.example/",5,"https://b.example/"]})", false},
      {R"({"p2p_relays":["https://a.example/"]})", true},
      {R"({"p2p_relays":["https://a.example/","https://c.example/"]})", true},
      {R"({"p2p_relays":["bogus"]})", true},
      {R"({"p2p_relay":"https://a.example/"})", true},
      {R"({"p2p_relays":"https://a.example/","p2p_relay":"https://a.example/"})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p2p_cli::listens_elsewhere(json::Value::parse(c.status), ours), c.elsewhere) << c.status;
}

TEST(P2pCli, LinkedSummary) {
  TempDir dir;
  EXPECT_EQ(account_cli::linked_summary(dir.path()), "no");
  write_file(dir / "account.json", R"({"site_origin":"https://s","users":[],"linked_at_ms":1})");
  EXPECT_EQ(account_cli::linked_summary(dir.path()), "yes");
  write_file(dir / "account.json",
             R"({"site_origin":"https://s","users":[{"id":"u1","email":"a@b.c"},{"id":"u2"}],"linked_at_ms":1})");
  EXPECT_EQ(account_cli::linked_summary(dir.path()), "a@b.c, u2");
  write_file(dir / "account.json", "{");
  EXPECT_EQ(account_cli::linked_summary(dir.path()).rfind("unknown (parsing ", 0), 0u);
}

// A service definition in a private systemd folder whose executable is a script standing in for
// `qz service install`.
struct ServiceWorld {
  TempDir tmp;
  fsys::path data = tmp / "data";
  ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").c_str()};
  ScopedEnv dry{"QZ_SERVICE_DRY_RUN", "1"};
  ScopedEnv relay{"QZ_RELAY_URL", "https://a.example"};

  ServiceWorld() { fsys::create_directories(data); }
  void install(const std::string& script, const fsys::path& served) {
    const fsys::path exe = tmp / "qz-standin";
    write_file(exe, script);
    fsys::permissions(exe, fsys::perms::owner_all);
    service::Where where;
    where.unit_dir = tmp / "config" / "systemd" / "user";
    where.data_dir = served;
    where.data_dir_env = served.native();
    fsys::create_directories(where.unit_dir);
    write_file(service::unit_path(where), *service::unit_text(exe, where));
  }
};

TEST(P2pCli, EnableRestartsTheServiceThatRunsWithoutTheListener) {
  ServiceWorld w;
  w.install("#!/bin/sh\necho \"installed for $QZ_DATA_DIR\"\necho second line\n", w.data);
  StatusDaemon daemon(w.data / "qz.sock");
  daemon.answer(R"({"p2p":false})");
  Captured run;
  ASSERT_TRUE(p2p_cli::run(w.data, {}, p2p_cli::Mode::enable, run.io).ok());
  EXPECT_EQ(run.err.str(), "qz p2p: restarting the qz service so the P2P listener can start\n"
                           "  installed for " +
                               w.data.native() +
                               "\n  second line\n"
                               "qz p2p: dry run — not waiting for the gateway\n");
  EXPECT_NE(run.out.str().find("pairing string"), std::string::npos);
  EXPECT_TRUE(core::settings::p2p::load_setting(w.data)->enabled);
}

TEST(P2pCli, DaemonStatesTable) {
  struct Case {
    std::string name;
    std::string answer_line;  // empty: no daemon
    p2p_cli::Mode mode;
    bool enabled_before;
    std::string err;
  };
  const std::string restart_start = "qz p2p: restarting the qz service so the P2P listener can start\n  ok\nqz p2p: "
                                    "dry run — not waiting for the gateway\n";
  const Case cases[] = {
      {"already listening on these relays",
       R"({"id":1,"result":{"p2p":true,"p2p_relays":["https://a.example/"]}})"
       "\n",
       p2p_cli::Mode::enable, false, ""},
      {"listening elsewhere",
       R"({"id":1,"result":{"p2p":true,"p2p_relays":["https://x.example/"]}})"
       "\n",
       p2p_cli::Mode::enable, true,
       "qz p2p: the gateway listens on other relays; moving it to https://a.example/\n" + restart_start},
      {"unknown method, state unchanged",
       R"({"id":1,"error":{"code":-32601,"message":"no"}})"
       "\n",
       p2p_cli::Mode::enable, true, ""},
      {"unknown method, state changed",
       R"({"id":1,"error":{"code":-32601,"message":"no"}})"
       "\n",
       p2p_cli::Mode::enable, false, restart_start},
      {"no daemon", "", p2p_cli::Mode::enable, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWorld w;
    w.install("#!/bin/sh\necho ok\n", w.data);
    core::settings::p2p::Setting before;
    before.enabled = c.enabled_before;
    ASSERT_TRUE(core::settings::p2p::save_setting(w.data, before).ok());
    std::optional<StatusDaemon> daemon;
    if (!c.answer_line.empty()) {
      daemon.emplace(w.data / "qz.sock");
      daemon->answer_line(c.answer_line);
    }
    Captured run;
    auto done = p2p_cli::run(w.data, {}, c.mode, run.io);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_EQ(run.err.str(), c.err);
  }
}

TEST(P2pCli, ServicesThatCannotBeRestartedHere) {
  {
    ServiceWorld w;  // no unit at all
    StatusDaemon daemon(w.data / "qz.sock");
    daemon.answer(R"({"p2p":false})");
    Captured run;
    ASSERT_TRUE(p2p_cli::run(w.data, {}, p2p_cli::Mode::enable, run.io).ok());
    EXPECT_EQ(run.err.str(), "qz p2p: the gateway on " + w.data.native() +
                                 " is not a qz service — restart its `qz serve` for the P2P listener to start\n");
    EXPECT_NE(run.out.str().find("pairing string"), std::string::npos);
  }
  {
    ServiceWorld w;
    w.install("#!/bin/sh\n", w.tmp / "elsewhere");
    fsys::create_directories(w.tmp / "elsewhere");
    StatusDaemon daemon(w.data / "qz.sock");
    daemon.answer(R"({"p2p":true})");
    Captured run;
    ASSERT_TRUE(p2p_cli::run(w.data, {}, p2p_cli::Mode::disable, run.io).ok());
    EXPECT_EQ(run.err.str(), "qz p2p: the qz service serves " + (w.tmp / "elsewhere").native() + ", not " +
                                 w.data.native() + " — restart the gateway on " + w.data.native() +
                                 " yourself for the P2P listener to stop\n");
  }
  {
    ServiceWorld w;
    w.install("#!/bin/sh\necho partial\necho broken >&2\nexit 3\n", w.data);
    StatusDaemon daemon(w.data / "qz.sock");
    daemon.answer(R"({"p2p":false})");
    Captured run;
    auto done = p2p_cli::run(w.data, {}, p2p_cli::Mode::enable, run.io);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().to_string(), "the setting is saved, but restarting the service failed: `" +
                                            (w.tmp / "qz-standin").native() +
                                            " service install` exited with exit status: 3: broken");
    EXPECT_EQ(run.out.str(), "");  // a failed command prints no identity
    EXPECT_TRUE(core::settings::p2p::load_setting(w.data)->enabled);
  }
}

TEST(P2pCli, WaitsForTheDaemonToComeBack) {
  ServiceWorld w;
  ScopedEnv wait("QZ_SERVICE_DRY_RUN", nullptr);
  w.install("#!/bin/sh\n", w.data);
  StatusDaemon daemon(w.data / "qz.sock");
  daemon.answer(R"({"p2p":false})");
  Captured run;
  run.io.back_within = std::chrono::milliseconds(0);
  ASSERT_TRUE(p2p_cli::apply(w.data, true, true, {{"https://a.example/"}}, run.io).ok());
  EXPECT_EQ(run.err.str(), "qz p2p: restarting the qz service so the P2P listener can start\n"
                           "qz p2p: the gateway did not come back within 0s — check `qz service status`\n");

  // Back once it answers as wanted: the first question (before the restart) and one more see it off.
  Captured back;
  back.io.back_within = std::chrono::hours(1);
  const int base = daemon.calls();
  std::thread flip([&] {
    while (daemon.calls() < base + 2) std::this_thread::yield();
    daemon.answer(R"({"p2p":true,"p2p_relays":["https://a.example/"]})");
  });
  ASSERT_TRUE(p2p_cli::apply(w.data, true, true, {{"https://a.example/"}}, back.io).ok());
  flip.join();
  EXPECT_EQ(back.err.str(),
            "qz p2p: restarting the qz service so the P2P listener can start\nqz p2p: gateway is back\n");
}

}  // namespace
}  // namespace qz
