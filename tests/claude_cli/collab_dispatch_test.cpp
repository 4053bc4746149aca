// Dispatch and cancel over a running `qz serve`, the dispatched chats on the real Claude Code CLI signed in
// to the stand-in model service: the brief as the new chat's first prompt and in both chats' logs, a
// repeated request id answered with the same chat, a conflicting one refused, a chat in its own worktree,
// cancels of a running, an idle and an archived chat, the refusals; and a dispatch forwarded to a second
// daemon linked through the local-socket stand-in, with that daemon's launch limit and a forwarded cancel.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "claude_cli/anthropic_stub.hpp"
#include "claude_cli/serve_peer.hpp"
#include "common/temp_dir.hpp"
#include "daemon/collab/peers/p2p_links.hpp"
#include "daemon/server/peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/wire/frames.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using json::Value;
using server::testing::Peer;
using testing::connect_unix;
using testing::ServeProcess;
using testing::TempDir;
using namespace serve_testing;

// Both sides of the link get this same value: `link` writes it into A's link entry for B and into
// B's token entry for A. The linked test ends by searching both daemons' output for it.
const std::string kTokenForA = "2f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f2";

// The stream is a temporary, so the text is flushed and the file closed before `write` returns,
// and a daemon or git started next reads all of it. An existing file is replaced. A missing parent
// folder is not created and raises no error here.
void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// The directory goes into the shell command in single quotes, so it must not contain one itself.
// Git's output is discarded; a failure shows just the command that was run.
void run_git(const fs::path& dir, const std::string& args) {
  // A fresh machine has no git identity of its own.
  const std::string cmd = "git -c user.name=t -c user.email=t@t -C '" + dir.string() + "' " + args + " >/dev/null 2>&1";
  // A failed ASSERT returns from this helper alone, so the calling test carries on after it. It
  // also needs the function to return void.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A data dir with its machine id and collaboration switched on with `max_children`.
void collab_on(const fs::path& data, const std::string& machine, int max_children) {
  fs::create_directories(data);
  write(data / "machine.id", machine + "\n");
  // With `max_children` 2 the text becomes
  // `{"enabled":true,"max_children":2,"default_workspace":"shared",...}`. The number is the one
  // setting that differs between the daemons started through this helper.
  write(data / "collab.json", R"({"enabled":true,"max_children":)" + std::to_string(max_children) +
                                  R"(,"default_workspace":"shared","external":"ask","global_access":false})");
}

// Joins code and message so one comparison covers both: code -32602 with message "unknown agent
// `nope`" gives "-32602 unknown agent `nope`".
std::string error_of(const Value& reply) {
  // A call that unexpectedly succeeds yields its whole reply as text, so the comparison fails and
  // shows what came back.
  if (!reply.contains("error")) return "no error: " + reply.dump();
  return std::to_string(reply["error"]["code"].get<std::int64_t>()) + " " +
         reply["error"]["message"].get<std::string>();
}

// The chat's logged events of one type.
std::vector<Value> events_of(Peer& c, const std::string& id, const std::string& type) {
  // Makes one request from sequence 0 and reads just the page it returns, so it sees the events
  // logged up to now. Callers waiting for a later event wrap it in `eventually`.
  auto page = c.call("session.events", "{\"session_id\":" + wire::json_string(id) + R"(,"after_seq":0})");
  std::vector<Value> out;
  // The payload alone is kept, in page order, so callers read members such as `direction` or
  // `text` directly.
  for (const auto& e : page["result"]["events"])
    if (event_kind(e) == type) out.push_back(e["payload"]);
  return out;
}

std::string state_of(Peer& c, const std::string& id) {
  auto got = c.call("session.get", "{\"session_id\":" + wire::json_string(id) + "}");
  // An error reply comes back as its JSON text, which equals no state name. A polling caller then
  // simply tries again instead of stopping on a missing `result`.
  if (!got.contains("result")) return got.dump();
  return got["result"]["session"]["state"];
}

// Whether an agent request to the model carried `text` in its last message.
bool model_saw(const qz::testing::AnthropicStub& model, const std::string& text) {
  // The search runs over dumped JSON, so `text` must be written as JSON escapes it: a quote in the
  // prompt is a backslash and a quote, a newline is a backslash and an n.
  for (const auto& body : model.agent_requests())
    if (body.dump().find(text) != std::string::npos) return true;
  return false;
}

// Daemons are locals of the test bodies, so they are destroyed before these members: the data
// folders and the model outlast the processes that use them. The linked fixture inherits this
// setup and adds a second machine.
class CollabDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test starts a daemon with the
    // still empty `env`.
    if (!fs::exists(QZ_CLAUDE_CLI))
      GTEST_SKIP() << "the Claude Code CLI is not installed at " << QZ_CLAUDE_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "cfg", "proj", "proj-b"}) fs::create_directories(tmp / d);
    const char* path = std::getenv("PATH");
    // The CLI's own folder comes first on PATH, so a lookup by name meets this copy before another
    // installed one. An unset PATH gives a null pointer, hence the test before it is made a
    // string. HOME and the config folder lie in the temporary directory, which keeps the
    // developer's own settings out. The git identity serves processes given this environment;
    // `run_git` runs in the test's own and passes its identity itself.
    env = {"PATH=" + fs::path(QZ_CLAUDE_CLI).parent_path().string() + (path ? std::string(":") + path : ""),
           "HOME=" + (tmp / "home").string(),
           "CLAUDE_CONFIG_DIR=" + (tmp / "cfg").string(),
           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
           "GIT_AUTHOR_NAME=t",
           "GIT_AUTHOR_EMAIL=t@t",
           "GIT_COMMITTER_NAME=t",
           "GIT_COMMITTER_EMAIL=t@t"};
    for (const auto& [k, v] : model.env()) env.push_back(k + "=" + v);
  }

  std::string create_chat(Peer& c, const fs::path& folder) {
    // The title is fixed because both dispatch tests look for "Parent chat" in the brief sent to
    // the model.
    auto made =
        c.call("session.create", "{\"agent_id\":\"claude\",\"workspace_path\":" + wire::json_string(folder.string()) +
                                     R"(,"title":"Parent chat"})");
    // ASSERT macros can't be used in a function that returns a value, so a failure is recorded
    // here and an empty id returned. Callers must check for it before building requests from the
    // id.
    EXPECT_TRUE(made.contains("result")) << made.dump();
    if (!made.contains("result")) return {};
    return made["result"]["session"]["id"];
  }

  qz::testing::AnthropicStub model;
  TempDir tmp;
  std::vector<std::string> env;
};

TEST_F(CollabDispatch, TheUserDispatchesAChatWhoseBriefIsItsFirstTurnAndCancelsChats) {
  const fs::path data = tmp / "a";
  collab_on(data, "m-a", 2);
  const fs::path proj = tmp / "proj";
  // The worktree dispatch further down makes a branch in this project, and a branch needs a commit
  // to start from.
  run_git(proj, "init -q -b main");
  write(proj / "README", "hi\n");
  run_git(proj, "add README");
  run_git(proj, "commit -q -m first");

  // Queued before anything can ask for it. The parent chat is never prompted in this test, so the
  // reply goes to the first dispatched chat.
  model.push(qz::testing::ModelReply::text("on it"));
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string parent = create_chat(c, proj);
  ASSERT_FALSE(parent.empty());
  // Left open on purpose: each use appends its remaining members and the closing brace.
  const std::string from_parent = "{\"session_id\":" + wire::json_string(parent);

  // The spaces and the newline around the prompt are there to be trimmed; the title and the logged
  // text are both expected as plain "Fix the parser". The string is kept so that the repeat below
  // is identical to the last byte.
  const std::string ask = from_parent + R"(,"agent_id":"claude","prompt":"  Fix the parser\n","request_id":"r1"})";
  auto started = c.call("collab.dispatch", ask);
  ASSERT_TRUE(started.contains("result")) << started.dump() << daemon.err();
  const Value& answer = started["result"];
  // Keys are collected in iteration order, so the comparison fixes their order as well as the
  // exact set: an extra member or a reordering fails it.
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"handle", "status", "request_id"}));
  const std::string handle = answer["handle"];
  ASSERT_TRUE(handle.starts_with("m-a/s-")) << handle;
  // A handle is the machine id, a slash and the session id. Dropping the four characters of "m-a/"
  // turns "m-a/s-12" into "s-12"; the prefix check before it makes the cut valid.
  const std::string child = handle.substr(4);
  EXPECT_EQ(answer["request_id"], "r1");
  EXPECT_EQ(answer["status"]["session_id"], child);
  EXPECT_EQ(answer["status"]["title"], "Fix the parser");
  EXPECT_EQ(answer["status"]["workspace_path"], proj.string());
  EXPECT_EQ(answer["status"]["parent"]["session_id"], parent);
  EXPECT_EQ(answer["status"]["parent"]["title"], "Parent chat");
  EXPECT_EQ(answer["status"]["parent"]["machine"], "m-a");
  EXPECT_EQ(answer["status"]["ops"].dump(), R"({"read":true,"message":true,"control":true})");

  // The brief is the new chat's first turn, answered by the model; no user message stands for it.
  ASSERT_TRUE(eventually([&] { return !events_of(c, child, "turn_completed").empty(); })) << daemon.err();
  // The tripled backslashes match a quote as it stands in dumped JSON. This opening names the user
  // as the sender; a brief forwarded from a linked machine names the agent instead, as the linked
  // test checks.
  EXPECT_TRUE(model_saw(model, "[Brief from You (the user), who started this chat from \\\"Parent chat\\\" on "));
  EXPECT_TRUE(model_saw(model, "Fix the parser\\n\\n[The user reads this chat."));
  EXPECT_TRUE(model_saw(model, "call mcp__quillory__send with to: parent.]"));
  EXPECT_TRUE(events_of(c, child, "user_message").empty());
  auto in = events_of(c, child, "agent_message");
  // Stops the test on any other count, because the lines below index the first element.
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]["direction"], "in");
  EXPECT_EQ(in[0]["human"], true);
  EXPECT_EQ(in[0]["text"], "Fix the parser");
  EXPECT_EQ(in[0]["from"]["handle"], "m-a/" + parent);
  // One dispatch leaves two records: an "in" event in the new chat naming the parent, and this
  // "out" event in the parent's log naming the new chat.
  auto out = events_of(c, parent, "agent_message");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["direction"], "out");
  EXPECT_EQ(out[0]["to"]["handle"], handle);

  // The same request again is the same chat; the same id for other work is refused.
  auto again = c.call("collab.dispatch", ask);
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(again["result"]["handle"], handle);
  // The parent and its one child: answering the repeat made no third chat.
  EXPECT_EQ(c.call("session.list", "{}")["result"]["sessions"].size(), 2u);
  EXPECT_EQ(
      error_of(c.call("collab.dispatch", from_parent + R"(,"agent_id":"claude","prompt":"Other","request_id":"r1"})")),
      "-32038 request id `r1` was already used for a different dispatch; use a new id for new work");

  // In its own worktree, held mid-turn by the model: a cancel interrupts it.
  auto held = qz::testing::ModelReply::text("working on it for a long while");
  held.deltas = 3;
  // The gate is a shared pointer, so opening it later through `held` releases the reply already
  // given to the model. Until then the turn can't finish, which leaves time to cancel it.
  held.gate = std::make_shared<qz::testing::StubGate>();
  model.push(held);
  auto second =
      c.call("collab.dispatch", from_parent + R"(,"agent_id":"claude","prompt":"Hold on!","workspace":"worktree"})");
  ASSERT_TRUE(second.contains("result")) << second.dump() << daemon.err();
  // A default `Value` is null: this call sent no request id, so there is none to hand back.
  EXPECT_EQ(second["result"]["request_id"], Value());
  const std::string held_handle = second["result"]["handle"];
  const std::string held_chat = held_handle.substr(4);
  const std::string branch = second["result"]["status"]["branch"];
  // "Hold on!" becomes "hold-on": lower case, a hyphen for the space, the mark dropped.
  // "collab/hold-on-" is 15 characters, so a size of 21 leaves a suffix of 6, whose content isn't
  // checked.
  EXPECT_TRUE(branch.starts_with("collab/hold-on-") && branch.size() == 21) << branch;
  EXPECT_EQ(second["result"]["status"]["workspace_path"], proj.string())
      << "the project; the chat works in its worktree";
  // The cancel must meet a running turn; on an idle chat the answer would be "already_idle"
  // instead of "interrupted".
  ASSERT_TRUE(eventually([&] { return state_of(c, held_chat) == "running"; })) << daemon.err();

  auto interrupted = c.call("collab.cancel", from_parent + ",\"handle\":" + wire::json_string(held_handle) + "}");
  // Opened after the cancel has been answered, since an earlier release could let the turn end by
  // itself. It comes before the ASSERT so that a failed check doesn't leave the model's reply
  // held.
  held.gate->open();
  ASSERT_TRUE(interrupted.contains("result")) << interrupted.dump() << daemon.err();
  EXPECT_EQ(interrupted["result"].dump(), R"({"handle":")" + held_handle + R"(","state":"interrupted"})");
  ASSERT_TRUE(eventually([&] { return state_of(c, held_chat) == "idle"; }));

  // An idle chat, by its bare session id; an archived one is left alone.
  EXPECT_EQ(c.call("collab.cancel", from_parent + ",\"handle\":" + wire::json_string(child) + "}")["result"].dump(),
            R"({"handle":")" + handle + R"(","state":"already_idle"})");
  // The cancel above was given a bare session id and still answered with the full handle. The next
  // one names the same chat by that handle, now archived, and expects the same answer.
  ASSERT_TRUE(c.call("session.archive", "{\"session_id\":" + wire::json_string(child) + "}").contains("result"));
  EXPECT_EQ(c.call("collab.cancel", from_parent + ",\"handle\":" + wire::json_string(handle) + "}")["result"].dump(),
            R"({"handle":")" + handle + R"(","state":"already_idle"})");

  // Refusals, each before anything is made.
  const std::string via_x =
      R"("via":{"machine":"m-x","machine_name":"X","session_id":"s-1","agent_id":"claude","title":"t"})";
  // One row is one call: the method, its complete parameters, and the expected error in the form
  // `error_of` builds.
  struct Refusal {
    std::string method, params, error;
  };
  // A caller is named by `session_id`, `token` or `via`, the last standing for a chat on another
  // machine, and the rows cover a bad form of each. The row with "r1" and machine "m-a" shows that
  // naming the daemon's own machine still finds the earlier request. The last row cancels an
  // existing chat for a caller that didn't launch it, so it is refused on permission, not as
  // unknown.
  const std::vector<Refusal> refusals = {
      {"collab.dispatch", from_parent + R"(,"agent_id":"claude","prompt":" \n "})", "-32602 a dispatch needs a prompt"},
      {"collab.dispatch", from_parent + R"(,"agent_id":"claude","prompt":"p","workspace":"Worktree"})",
       "-32602 workspace must be `shared` or `worktree`, not `Worktree`"},
      {"collab.dispatch", from_parent + R"(,"agent_id":"nope","prompt":"p"})", "-32602 unknown agent `nope`"},
      {"collab.dispatch", from_parent + R"(,"agent_id":"claude","prompt":"p","machine":"m-z","folder":"/"})",
       "-32602 machine `m-z` isn't linked (Options → Agents → Collaboration lists the machines agents may use)"},
      {"collab.dispatch", from_parent + R"(,"agent_id":"claude","prompt":"p","request_id":"r1","machine":"m-a"})",
       "-32038 request id `r1` was already used for a different dispatch; use a new id for new work"},
      {"collab.dispatch",
       R"({"via":{"machine":"m-a","machine_name":"A","session_id":"s-1","agent_id":"claude","title":"t"},"agent_id":"claude","prompt":"p"})",
       "-32602 invalid params: `via` must name a chat on the linked machine"},
      {"collab.dispatch", "{" + via_x + R"(,"agent_id":"claude","prompt":"p","machine":"m-b","folder":"/"})",
       "-32602 a forwarded dispatch can't name another machine"},
      {"collab.dispatch", "{" + via_x + R"(,"agent_id":"claude","prompt":"p"})",
       "-32602 a forwarded dispatch needs `folder`"},
      {"collab.dispatch", R"({"session_id":"s-none","agent_id":"claude","prompt":"p"})",
       "-32001 unknown session s-none"},
      {"collab.dispatch", R"({"token":"nope","agent_id":"claude","prompt":"p"})",
       "-32001 unknown session token (the chat was archived, or the daemon restarted)"},
      {"collab.dispatch", R"({"agent_id":"claude","prompt":"p"})",
       "-32602 invalid params: `token`, `session_id` or `via` is required"},
      {"collab.cancel", from_parent + R"(,"handle":"m-a/s-nothing"})", "-32001 unknown chat m-a/s-nothing"},
      {"collab.cancel", from_parent + R"(,"handle":" "})", "-32602 ` ` isn't a handle"},
      {"collab.cancel",
       R"({"via":{"handle":"m-x/s-1","agent_id":"claude","title":"t","machine_name":"X"},"handle":"m-b/s-2"})",
       "-32602 a forwarded call can't be forwarded again (links never chain)"},
      {"collab.cancel",
       R"({"via":{"handle":"m-x/s-1","agent_id":"claude","title":"t","machine_name":"X"},"handle":")" + held_handle +
           "\"}",
       "-32034 not permitted to cancel " + held_handle +
           ": only the chat that launched it (directly or through chats it launched) or the user can"},
  };
  for (const auto& r : refusals) {
    // Names the failing row in the output. The check is an EXPECT, so the remaining rows still
    // run.
    SCOPED_TRACE(r.method + " " + r.params);
    EXPECT_EQ(error_of(c.call(r.method, r.params)), r.error);
  }
  // Three chats were made: the parent, the archived child and the one in the worktree. Two listed
  // ones mean that no refused dispatch left a chat behind.
  EXPECT_EQ(c.call("session.list", "{}")["result"]["sessions"].size(), 2u) << "the archived chat is not listed";
  const std::string logged = daemon.out() + daemon.err();
  EXPECT_EQ(logged.find("collab_dispatches.json is unreadable"), std::string::npos);
}

TEST_F(CollabDispatch, WithCollaborationOffEveryDispatchIsRefusedFirst) {
  const fs::path data = tmp / "off";
  fs::create_directories(data);
  // Written directly because `collab_on` always switches collaboration on. The request below also
  // has an empty prompt, which has a refusal of its own (-32602) when collaboration is on; getting
  // -32030 shows that the switch is checked first.
  write(data / "collab.json", R"({"enabled":false,"max_children":8,"default_workspace":"shared"})");
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const auto off = c.call(
      "collab.dispatch",
      R"({"via":{"machine":"m-x","machine_name":"X","session_id":"s-1","agent_id":"claude","title":"t"},"agent_id":"claude","prompt":""})");
  EXPECT_EQ(error_of(off), "-32030 collaboration is off in Options");
}

// Two daemons linked over the P2P transport through a test relay: A's user dispatches onto B.
class CollabDispatchLinked : public CollabDispatch {
 protected:
  // Call this before constructing either daemon: they take `env` when constructed, and the relay's
  // entry is added to it at the end.
  void link() {
    collab_on(a_data, "m-a", 2);
    // B allows one running chat and A two, so a refusal that states a limit of 1 can only come
    // from B's setting.
    collab_on(b_data, "m-b", 1);
    // The link runs one way: A holds B's pairing and the token to present, while B holds just the
    // matching token under A's machine id.
    write(a_data / "collab_links.json", R"([{"machine":"m-b","machine_name":"B","pairing":)" +
                                            wire::json_string(collab_test::pairing_of(b_data, relay.url())) +
                                            R"(,"token":")" + kTokenForA + R"("}])");
    write(b_data / "collab_tokens.json", R"([{"machine":"m-a","machine_name":"A","token":")" + kTokenForA + R"("}])");
    env.push_back(relay.ca_env());
  }

  collab_test::P2pRelay relay;
  // These initializers may use `tmp` because it belongs to the base class, which is constructed
  // first.
  fs::path a_data = tmp / "a", b_data = tmp / "b";
};

TEST_F(CollabDispatchLinked, ADispatchForwardedToALinkedMachineStartsTheChatThereWithinItsLimits) {
  link();
  auto held = qz::testing::ModelReply::text("porting the tests, slowly");
  held.deltas = 3;
  // Keeps B's chat running through the repeat, the refused second dispatch and the cancel. If it
  // finished early, B would be below its limit and the refusal wouldn't come.
  held.gate = std::make_shared<qz::testing::StubGate>();
  model.push(held);
  ServeProcess b(b_data, relay.serve_args(b_data), std::nullopt, env);
  ASSERT_TRUE(b.wait_listening()) << b.err();
  ServeProcess a(a_data, relay.serve_args(a_data), std::nullopt, env);
  ASSERT_TRUE(a.wait_listening()) << a.err();
  // Both daemons must be known to the relay before the dispatch, which has to travel through it
  // from A to B.
  ASSERT_TRUE(relay.registered(a_data)) << a.err();
  ASSERT_TRUE(relay.registered(b_data)) << b.err();
  Peer on_a(connect_unix(a_data / "qz.sock"));
  Peer on_b(connect_unix(b_data / "qz.sock"));
  const std::string parent = create_chat(on_a, tmp / "proj");
  ASSERT_FALSE(parent.empty());
  const std::string from_parent = "{\"session_id\":" + wire::json_string(parent);
  // A middle piece: it follows `from_parent` and still needs the prompt and the closing brace. A
  // dispatch to another machine names its folder there; here both daemons share one file system,
  // so the path is valid for B.
  const std::string there =
      R"(,"agent_id":"claude","machine":"m-b","folder":)" + wire::json_string((tmp / "proj-b").string());

  const std::string ask = from_parent + there + R"(,"prompt":"Port the tests","request_id":"f1"})";
  auto started = on_a.call("collab.dispatch", ask);
  ASSERT_TRUE(started.contains("result")) << started.dump() << a.err() << b.err();
  const std::string handle = started["result"]["handle"];
  ASSERT_TRUE(handle.starts_with("m-b/s-")) << handle;
  const std::string child = handle.substr(4);
  EXPECT_EQ(started["result"]["request_id"], "f1");
  EXPECT_EQ(started["result"]["status"]["parent"]["machine"], "m-a");
  EXPECT_EQ(started["result"]["status"]["parent"]["session_id"], parent);
  EXPECT_EQ(started["result"]["status"]["workspace_path"], (tmp / "proj-b").string());

  // On B: the chat runs its brief, from A's chat, as an agent's (not the user's) brief.
  ASSERT_TRUE(eventually([&] { return state_of(on_b, child) == "running"; })) << b.err();
  // Polled, because the chat can be "running" before its request has reached the model. The check
  // after it needs no wait, being for another part of the same brief.
  EXPECT_TRUE(eventually([&] { return model_saw(model, ", which started this chat]"); })) << b.err();
  EXPECT_TRUE(model_saw(model, "[Brief from Claude Code — \\\"Parent chat\\\" on "));
  auto in = events_of(on_b, child, "agent_message");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]["from"]["handle"], "m-a/" + parent);
  // A missing `human` reads as false, so the event may omit it or carry false.
  EXPECT_FALSE(in[0].value("human", false));
  // On A: the parent's log says where its brief went.
  auto out = events_of(on_a, parent, "agent_message");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["to"]["handle"], handle);
  EXPECT_EQ(out[0]["text"], "Port the tests");

  // A repeat is answered by B's record; new work is over B's limit while its first chat runs.
  auto again = on_a.call("collab.dispatch", ask);
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(again["result"]["handle"], handle);
  EXPECT_EQ(events_of(on_a, parent, "agent_message").size(), 1u) << "a repeat logs nothing";
  // Sent without a request id, so it can't be taken for a repeat of "f1" and has to pass the
  // limit. B's refusal reaches A's caller with its code and message.
  EXPECT_EQ(error_of(on_a.call("collab.dispatch", from_parent + there + R"(,"prompt":"More work"})")),
            "-32035 1 chats launched under this chat's authority are running (the limit is 1); wait for one to "
            "finish, cancel one, or use an existing chat");
  // The parent lives on A and isn't in B's list; the one entry is the child, so the refused
  // dispatch made nothing.
  EXPECT_EQ(on_b.call("session.list", "{}")["result"]["sessions"].size(), 1u);

  // A's chat cancels the chat it started there.
  auto cancelled = on_a.call("collab.cancel", from_parent + ",\"handle\":" + wire::json_string(handle) + "}");
  // Same order as in the local cancel: first the answer, then the gate, then the checks that can
  // end the test.
  held.gate->open();
  ASSERT_TRUE(cancelled.contains("result")) << cancelled.dump() << a.err() << b.err();
  EXPECT_EQ(cancelled["result"].dump(), R"({"handle":")" + handle + R"(","state":"interrupted"})");
  ASSERT_TRUE(eventually([&] { return state_of(on_b, child) == "idle"; }));

  // Done last, when the link, a dispatch, a repeat, a refusal and a cancel have each had a chance
  // to write the token to either daemon's output.
  for (const auto* d : {&a, &b}) EXPECT_EQ((d->out() + d->err()).find(kTokenForA), std::string::npos);
}

}  // namespace
}  // namespace qz
