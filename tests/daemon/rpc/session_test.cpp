// The session methods over a served socket: the shared frame, the list with its long-poll, reading one
// chat, transcript and event-log pages, subscriptions, and making and driving chats with the scripted fake
// harness.

#include <atomic>
#include <set>
#include <thread>

#include "daemon/engine/base/resume.hpp"
#include "daemon/engine/chats/hub/attach.hpp"
#include "daemon/engine/locks_for_tests.hpp"
#include "daemon/rpc/session_fixture.hpp"
#include "daemon/engine/subs/registry_for_tests.hpp"
#include "core/db/sessions.hpp"
#include "daemon/app/stores.hpp"

namespace qz::rpc::testing {
namespace {

namespace ev = protocol::events;
namespace it = protocol::items;

// Prompts are answered with a turn that starts, says "done" and completes; steers and interrupts are read.
const std::string kTurns = "expect \"op\":\"prompt\".*\"turn\":\"(t-[0-9]+)\"\n"
                           "send {\"type\":\"turn_started\",\"turn\":\"$1\"}\n"
                           "send "
                           "{\"type\":\"item_completed\",\"item_id\":\"a-1\",\"payload\":{\"type\":\"agent_message\","
                           "\"content\":[{\"type\":\"text\",\"text\":\"done\"}]}}\n"
                           "send {\"type\":\"turn_completed\",\"turn\":\"$1\",\"usage\":null}\n"
                           "hang\n";

std::size_t count_of(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), x));
}

class SessionRpc : public SessionRpcTest {
 protected:
  // A chat with `n` user-message items, logged directly.
  engine::SessionPtr with_messages(const std::string& id, int n) {
    auto s = load(id);
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(s->log
                      ->append(ev::ItemCompleted{"u-" + std::to_string(i),
                                                 it::UserMessage{{it::TextBlock{"m" + std::to_string(i)}}}})
                      .ok());
    return s;
  }
  json::Value create(Peer& peer, const std::string& extra = "") {
    return peer.call("session.create",
                     "{\"workspace_path\":" + wire::json_string((dir.path() / "proj").string()) + extra + "}");
  }
};

TEST_F(SessionRpc, FrameRefusesUnknownNamesAndBadParams) {
  load("s-1");
  Peer peer = connect();
  EXPECT_EQ(error_of(peer.call("session.lst")), "-32601 unknown method: session.lst");
  EXPECT_EQ(error_of(peer.call("session.Get", R"({"session_id":"s-1"})")), "-32601 unknown method: session.Get");
  auto extra = error_of(peer.call("session.get", R"({"session_id":"s-1","x":1})"));
  EXPECT_TRUE(extra.starts_with("-32602 invalid params: ")) << extra;
  EXPECT_EQ(error_of(peer.call("session.get", R"({"session_id":"s-9"})")), "-32001 unknown session s-9");
  auto got = peer.call("session.get", R"(["s-1"])");
  ASSERT_TRUE(got.contains("result")) << got.dump();
  EXPECT_EQ(got["result"]["session"]["id"], "s-1");
  EXPECT_EQ(got["result"].size(), 1u);
  EXPECT_TRUE(got["result"]["session"].contains("agent_info")) << "the client form";
}

TEST_F(SessionRpc, ListAnswersAtOnceUnlessTheClientIsCurrent) {
  load("s-1");
  auto hidden = load("s-2");
  hidden->update_meta([&](auto& m) { m.hidden_at = 5; });
  const std::uint64_t v = engine->subs()->list_version();
  Peer peer = connect();
  auto ids = [](const json::Value& r) {
    std::vector<std::string> out;
    for (const auto& s : r["result"]["sessions"]) out.push_back(s["id"]);
    return out;
  };
  auto all = peer.call("session.list");
  EXPECT_EQ(all["result"]["list_version"], v);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"s-1", "s-2"}));
  EXPECT_FALSE(all["result"].contains("unchanged"));
  EXPECT_EQ(ids(peer.call("session.list", R"({"include_hidden":false})")), (std::vector<std::string>{"s-1"}));
  EXPECT_EQ(peer.call("session.list", "{\"since_version\":" + std::to_string(v) + "}")["result"].dump(),
            "{\"list_version\":" + std::to_string(v) + ",\"unchanged\":true}");
  // Newer than ours, or a wait without a version: the full list at once.
  for (const std::string& p :
       {"{\"since_version\":" + std::to_string(v + 7) + ",\"wait_ms\":60000}", std::string(R"({"wait_ms":60000})")}) {
    auto r = peer.call("session.list", p);
    EXPECT_EQ(ids(r).size(), 2u) << p;
  }
  // Positional: since_version, wait_ms, include_hidden.
  auto positional = peer.call("session.list", "[" + std::to_string(v + 1) + ",1000,false]");
  EXPECT_EQ(ids(positional), (std::vector<std::string>{"s-1"}));
  auto four = error_of(peer.call("session.list", "[1,2,false,4]"));
  EXPECT_TRUE(four.starts_with("-32602 invalid params: ")) << four;
  // A short wait that sees no change answers the same version, unchanged.
  auto waited = peer.call("session.list", "{\"since_version\":" + std::to_string(v) + ",\"wait_ms\":30}");
  EXPECT_EQ(waited["result"].dump(), "{\"list_version\":" + std::to_string(v) + ",\"unchanged\":true}");
}

TEST_F(SessionRpc, ListLongPollEndsOnAChangeWithTheNewList) {
  harness_script("hang\n");
  const std::uint64_t v = engine->subs()->list_version();
  Peer waiter = connect();
  Peer other = connect();
  const auto id = waiter.next_id();
  const auto sent_at = std::chrono::steady_clock::now();
  waiter.send("session.list", "{\"since_version\":" + std::to_string(v) + ",\"wait_ms\":60000}", id);
  // The wait is registered before the change only if the server has read the request; either way the
  // answer must be the full list with a newer version, never "unchanged".
  auto made = create(other);
  ASSERT_TRUE(made.contains("result")) << made.dump();
  auto r = waiter.reply_to(id);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, std::chrono::seconds(20)) << "woken, not timed out at 25 s";
  EXPECT_GT(r["result"]["list_version"].get<std::uint64_t>(), v);
  EXPECT_FALSE(r["result"].contains("unchanged"));
  ASSERT_EQ(r["result"]["sessions"].size(), 1u);
  EXPECT_EQ(r["result"]["sessions"][0]["id"], made["result"]["session"]["id"]);
}

TEST_F(SessionRpc, TranscriptPages) {
  with_messages("s-1", 450);
  Peer peer = connect();
  auto page = peer.call("session.items", R"({"session_id":"s-1","before":450})");
  ASSERT_TRUE(page.contains("result")) << page.dump();
  EXPECT_EQ(page["result"]["items"].size(), 300u) << "300 items by default";
  EXPECT_EQ(page["result"]["start"], 150);
  EXPECT_EQ(page["result"]["items"][0]["item_id"], "u-150");
  auto older = peer.call("session.items", R"({"session_id":"s-1","before":150,"max_items":100})");
  EXPECT_EQ(older["result"]["start"], 50);
  EXPECT_EQ(older["result"]["items"].size(), 100u);
  // The page after new lines were logged sees them.
  engine->chats()
      .table()
      .get_daemon_session("s-1")
      ->log->append(ev::ItemCompleted{"u-new", it::UserMessage{{it::TextBlock{"x"}}}})
      .value();
  auto tail = peer.call("session.items", R"({"session_id":"s-1","before":4294967295,"max_items":1})");
  EXPECT_EQ(tail["result"]["items"][0]["item_id"], "u-new");
  auto missing = error_of(peer.call("session.items", R"({"session_id":"s-1"})"));
  EXPECT_TRUE(missing.starts_with("-32602 invalid params: ")) << missing;
  EXPECT_EQ(error_of(peer.call("session.items", R"({"session_id":"s-9","before":1})")), "-32001 unknown session s-9");
}

TEST_F(SessionRpc, EventPagesAreBoundedInBytes) {
  auto s = load("s-1");
  // 15000 events of about 300 bytes: more than the 4 MiB ceiling.
  const std::string filler(250, 'x');
  for (int i = 0; i < 15000; ++i) EXPECT_TRUE(s->log->append(ev::Notice{"info", filler}).ok());
  Peer peer = connect();
  auto bytes_of = [](const json::Value& page) {
    std::size_t n = 0;
    for (const auto& e : page["result"]["events"]) n += e.dump().size() + 1;
    return n;
  };
  struct Case {
    std::string max_bytes;
    std::size_t budget;
  };
  for (const Case& c : {Case{"", 524288}, Case{",\"max_bytes\":10", 1024}, Case{",\"max_bytes\":100000000", 4194304},
                        Case{",\"max_bytes\":null", 524288}}) {
    SCOPED_TRACE(c.max_bytes);
    auto page = peer.call("session.events", R"({"session_id":"s-1","after_seq":0)" + c.max_bytes + "}");
    ASSERT_TRUE(page.contains("result")) << page.dump().substr(0, 300);
    const std::size_t n = bytes_of(page);
    EXPECT_LE(n, c.budget);
    EXPECT_GT(n + 400, c.budget) << "a page is filled up to its budget";
    EXPECT_EQ(page["result"]["more"], true);
    EXPECT_EQ(page["result"]["events"][0]["seq"], 1);
  }
  // Paging on from next_offset continues at the next event.
  auto first = peer.call("session.events", R"({"session_id":"s-1","after_seq":0,"max_bytes":4096})");
  const auto& evs = first["result"]["events"];
  const std::uint64_t last = evs[evs.size() - 1]["seq"];
  auto second = peer.call("session.events", "{\"session_id\":\"s-1\",\"after_seq\":" + std::to_string(last) +
                                                ",\"offset\":" + first["result"]["next_offset"].dump() + "}");
  EXPECT_EQ(second["result"]["events"][0]["seq"], last + 1);
  auto end = peer.call("session.events", R"({"session_id":"s-1","after_seq":15000})");
  EXPECT_EQ(end["result"]["events"].size(), 0u);
  EXPECT_EQ(end["result"]["more"], false);
  EXPECT_EQ(error_of(peer.call("session.events", R"({"session_id":"s-9","after_seq":0})")),
            "-32001 unknown session s-9");
}

// Events logged while a client attaches reach it exactly once, in the catch-up or live, never both.
TEST_F(SessionRpc, AttachReplaysThenStreamsWithoutGapOrDuplicate) {
  auto s = load("s-1");
  for (int i = 0; i < 20; ++i) hub(s, ev::Notice{"info", "before " + std::to_string(i)});
  Peer peer = connect();
  std::atomic<bool> stop{false};
  auto e = engine;
  // The chat keeps logging while the client attaches.
  std::thread writer([&] {
    for (int i = 0; i < 150 && !stop; ++i) hub(s, ev::Notice{"info", "during " + std::to_string(i)});
  });
  auto attached = peer.call("session.attach", R"({"subscription_id":"any text ✓","session_id":"s-1","since_seq":3})");
  writer.join();
  ASSERT_TRUE(attached.contains("result")) << attached.dump();
  EXPECT_EQ(attached["result"]["subscription_id"], "any text ✓");
  hub(s, ev::Notice{"info", "after"});
  const std::uint64_t last = s->meta_copy().last_seq;
  std::vector<std::uint64_t> seqs;
  auto notes = peer.notes_until([&](const json::Value& n) {
    if (n["method"] == "replay") {
      EXPECT_EQ(n["params"]["subscription_id"], "any text ✓");
      for (const auto& ev : n["params"]["events"]) seqs.push_back(ev["seq"]);
    } else if (n["method"] == "event") {
      seqs.push_back(n["params"]["seq"]);
    }
    return !seqs.empty() && seqs.back() == last;
  });
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front()["method"], "replay") << "the catch-up comes before any live event";
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.front(), 4u);
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "at " << i;
  EXPECT_EQ(seqs.back(), last);

  // Detached, the subscription is gone; detaching again, or an id never attached, is fine.
  EXPECT_EQ(peer.call("session.detach", R"({"subscription_id":"any text ✓"})")["result"], json::Value::object());
  EXPECT_EQ(engine->subs()->size(), 0u);
  EXPECT_EQ(peer.call("session.detach", R"({"subscription_id":"never"})")["result"], json::Value::object());
  EXPECT_EQ(error_of(peer.call("session.attach", R"({"subscription_id":"q","session_id":"s-9"})")),
            "-32001 unknown session s-9");
}

// Attaches racing the chat's appends on one connection, each to a subscription of its own (those with
// nothing logged since the attach before are done at once): each attach's replay comes before its reply,
// and each subscription gets every event after its since_seq once, in its replay or live after it.
TEST_F(SessionRpc, RacingAttachesGetTheirReplayBeforeTheReplyAndEveryEventOnce) {
  auto s = load("s-1");
  for (int i = 0; i < 20; ++i) hub(s, ev::Notice{"info", "before " + std::to_string(i)});
  Peer peer = connect();
  constexpr int kAttaches = 24;
  std::map<std::string, std::vector<std::uint64_t>> seqs;  // per subscription, as they arrived
  auto take = [&](const json::Value& n) {
    const std::string sub = n["params"]["subscription_id"];
    if (n["method"] == "replay") {
      EXPECT_TRUE(seqs[sub].empty()) << sub << ": the replay comes first";
      seqs[sub].push_back(0);  // marks the replay
      for (const auto& e : n["params"]["events"]) seqs[sub].push_back(e["seq"]);
    } else if (n["method"] == "event") {
      EXPECT_FALSE(seqs[sub].empty()) << sub << ": a live event before the replay";
      seqs[sub].push_back(n["params"]["seq"]);
    } else {
      ADD_FAILURE() << n.dump();
    }
  };
  std::thread writer([&] {
    for (int i = 0; i < 150; ++i) {
      hub(s, ev::Notice{"info", "during " + std::to_string(i)});
      if (i % 10 == 9) std::this_thread::yield();
    }
  });
  for (int k = 0; k < kAttaches; ++k) {
    const std::string sub = "a" + std::to_string(k);
    const auto id = peer.next_id();
    peer.send("session.attach", R"({"subscription_id":")" + sub + R"(","session_id":"s-1","since_seq":10})", id);
    auto reply = peer.reply_to(id);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    for (const auto& n : peer.take_notes()) take(n);
    ASSERT_TRUE(seqs.contains(sub)) << sub << ": its replay came before its reply";
  }
  writer.join();
  hub(s, ev::Notice{"info", "after"});
  const std::uint64_t last = s->meta_copy().last_seq;
  auto reached = [&] {
    for (const auto& [sub, got] : seqs)
      if (got.back() != last) return false;
    return true;
  };
  if (!reached())
    peer.notes_until([&](const json::Value& n) {
      take(n);
      return reached();
    });
  std::vector<std::uint64_t> want{0};
  for (std::uint64_t q = 11; q <= last; ++q) want.push_back(q);
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kAttaches));
  for (const auto& [sub, got] : seqs) EXPECT_EQ(got, want) << sub;
}

// An attach still preparing a long chat's snapshot when the chat is archived or deleted answers "unknown
// session" and leaves no subscription behind (its teardown ended the chat's subscriptions before this one
// registered, so nothing would ever tell the client the chat is gone).
TEST_F(SessionRpc, AnAttachOverlappingArchiveOrDeleteLeavesNoSubscription) {
  for (std::string op : {"archive", "delete"}) {
    SCOPED_TRACE(op);
    const std::string id = "s-" + op;
    auto s = load(id);
    for (int i = 0; i < 2000; ++i) EXPECT_TRUE(s->log->append(ev::Notice{"info", "n"}).ok());
    s->update_meta([&](auto& m) { m.last_seq = s->log->last_seq(); });
    // Every preparation permit held: the attach waits after it looked the chat up.
    auto held = engine::EngineLocksForTests::snapshot_preparations(*engine).try_acquire(engine::kSnapshotPreparations);
    ASSERT_TRUE(held);
    Peer peer = connect();
    const auto attach = peer.next_id();
    peer.send("session.attach", R"({"subscription_id":"q","session_id":")" + id + R"("})", attach);
    // The overlap happens: the archive or delete runs while the attach waits for its permit.
    ASSERT_TRUE(eventually([&] { return engine::EngineLocksForTests::snapshot_preparations(*engine).waiting() == 1; }));
    Peer other = connect();
    auto gone = other.call("session." + op, R"({"session_id":")" + id + R"("})");
    ASSERT_TRUE(gone.contains("result")) << gone.dump();
    held.reset();
    EXPECT_EQ(error_of(peer.reply_to(attach)), "-32001 unknown session " + id);
    EXPECT_EQ(engine->subs()->size(), 0u);
  }
}

// A chat's agent card reads the same wherever the chat is shown: the attach snapshot, session.get and
// session.list all take it from the harness port (its overrides included), and an ACP agent's card names the
// agent without the family's prefix.
TEST_F(SessionRpc, AgentCardIsTheSameInTheSnapshotGetAndList) {
  svc->display_names["codex"] = "Codex at work";
  struct Case {
    std::string name;
    protocol::ids::Harness harness;
    std::optional<std::string> agent;
    std::string display_name;
  };
  const std::vector<Case> cases = {
      {"an override of the harness port", protocol::ids::Harness::codex, std::nullopt, "Codex at work"},
      {"an ACP agent of no registry", protocol::ids::Harness::acp, "my-own-agent", "my-own-agent"},
  };
  Peer peer = connect();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s-" + std::to_string(++n);
    auto s = load(id);
    s->update_meta([&](auto& m) {
      m.harness = c.harness;
      m.agent = c.agent;
    });
    auto got = peer.call("session.get", R"({"session_id":")" + id + R"("})");
    ASSERT_TRUE(got.contains("result")) << got.dump();
    EXPECT_EQ(got["result"]["session"]["agent_info"]["display_name"], c.display_name);
    json::Value listed;
    const json::Value list = peer.call("session.list");
    for (const auto& row : list["result"]["sessions"])
      if (row["id"] == id) listed = row["agent_info"];
    EXPECT_EQ(listed, got["result"]["session"]["agent_info"]);
    auto attached = peer.call(
        "session.attach", R"({"subscription_id":"card-)" + id + R"(","session_id":")" + id + R"(","level":"status"})");
    ASSERT_TRUE(attached.contains("result")) << attached.dump();
    auto notes = peer.notes_until([](const json::Value& note) { return note["method"] == "snapshot"; });
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back()["params"]["session"]["meta"]["agent_info"], got["result"]["session"]["agent_info"]);
  }
}

TEST_F(SessionRpc, AttachLevels) {
  load("s-1");
  Peer peer = connect();
  struct Case {
    std::string level;
    bool status_only;
  };
  for (const Case& c : {Case{R"(,"level":"status")", true}, Case{R"(,"level":"Status")", false},
                        Case{R"(,"level":"full")", false}, Case{"", false}}) {
    SCOPED_TRACE(c.level);
    auto r = peer.call("session.attach", R"({"subscription_id":"q","session_id":"s-1","since_seq":0)" + c.level + "}");
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(subs::SubsRegistryForTests::status_only(*engine->subs()), std::vector<bool>{c.status_only});
  }
}

// A named account goes through the agent's account store: one the store does not know is refused in its
// words and nothing is made.
TEST_F(SessionRpc, CreateRefusesAnAccountTheAgentDoesNotHave) {
  harness_script("hang\n");
  Peer peer = connect();
  EXPECT_EQ(error_of(create(peer, R"(,"agent_id":"claude","account":"work")")),
            "-32602 no account `work` for `claude`");
  EXPECT_EQ(error_of(create(peer, R"(,"account":"work")")), "-32602 `codex` runs on one account; there is no `work`");
  EXPECT_TRUE(engine->chats().table().list_sessions().empty());
  EXPECT_EQ(adapter->starts(), 0);
  auto made = create(peer, R"(,"agent_id":"claude","account":"login")");
  ASSERT_TRUE(made.contains("result")) << made.dump();
  EXPECT_EQ(made["result"]["session"]["account"], "login") << made.dump();
}

// The live harness's capabilities, every model offered as a labelled option.
TEST_F(SessionRpc, CapabilitiesOfALiveChat) {
  harness_script("hang\n");
  Peer peer = connect();
  auto made = create(peer);
  ASSERT_TRUE(made.contains("result")) << made.dump();
  const std::string id = made["result"]["session"]["id"];
  auto caps = peer.call("capabilities.get", R"({"session_id":")" + id + R"("})");
  ASSERT_TRUE(caps.contains("result")) << caps.dump();
  ASSERT_EQ(caps["result"].size(), 1u);
  const auto& c = caps["result"]["capabilities"];
  EXPECT_EQ(c["steer"], true);
  EXPECT_EQ(c["models"], json::Value::parse(R"(["fake-1"])"));
  ASSERT_EQ(c["model_options"].size(), 1u) << c.dump();
  EXPECT_EQ(c["model_options"][0]["value"], "fake-1");
  EXPECT_EQ(c["model_options"][0]["label"], "fake-1");
  EXPECT_EQ(error_of(peer.call("capabilities.get", R"(["s-9"])")), "-32001 unknown session s-9");
}

TEST_F(SessionRpc, CreatePromptSteerInterrupt) {
  harness_script("expect \"op\":\"prompt\".*\"turn\":\"(t-[0-9]+)\"\n"
                 "send {\"type\":\"turn_started\",\"turn\":\"$1\"}\n"
                 "expect \"op\":\"steer\".*\"faster\"\n"
                 "expect \"op\":\"steer\".*look.*a\\.txt\n"
                 "expect \"op\":\"interrupt\"\n"
                 "send {\"type\":\"turn_failed\",\"turn\":\"$1\",\"error\":\"interrupted\"}\n"
                 "hang\n");
  Peer peer = connect();
  // Refusals first: nothing is made.
  auto missing = error_of(peer.call("session.create", R"({"agent_id":"nope"})"));
  EXPECT_TRUE(missing.starts_with("-32602 invalid params: ")) << missing;
  EXPECT_EQ(error_of(create(peer, R"(,"agent_id":"nope")")), "-32602 unknown agent `nope`");
  EXPECT_TRUE(engine->chats().table().list_sessions().empty());
  EXPECT_EQ(adapter->starts(), 0);

  auto made = create(peer, R"(,"title":"Mine")");
  ASSERT_TRUE(made.contains("result")) << made.dump();
  const auto& session = made["result"]["session"];
  const std::string id = session["id"];
  EXPECT_EQ(session["title"], "Mine");
  EXPECT_EQ(session["agent_info"]["id"], "codex") << "codex when no agent is named";
  EXPECT_EQ(engine->chats().table().get_session(id)->harness, protocol::ids::Harness::codex);
  {
    std::lock_guard g(svc->m);
    EXPECT_EQ(svc->refreshed, (std::vector<std::string>{"codex"}));
  }

  auto sub = peer.call("session.attach", "{\"subscription_id\":\"q\",\"session_id\":\"" + id + "\",\"since_seq\":0}");
  ASSERT_TRUE(sub.contains("result")) << sub.dump();
  auto prompted =
      peer.call("session.prompt", "{\"session_id\":\"" + id + R"(","content":[{"type":"text","text":"hi"}]})");
  ASSERT_TRUE(prompted.contains("result")) << prompted.dump();
  EXPECT_EQ(prompted["result"].dump(), R"({"turn_id":"t-1"})");
  EXPECT_EQ(
      peer.call("session.steer", "{\"session_id\":\"" + id + R"(","text":"faster","file_references":[]})")["result"],
      json::Value::object());
  std::ofstream(dir.path() / "proj" / "a.txt") << "a\n";
  const std::string ref = "{\"type\":\"file_reference\",\"workspace_path\":" +
                          wire::json_string(fs::canonical(dir.path() / "proj").string()) + ",\"path\":\"a.txt\"}";
  auto with_refs =
      peer.call("session.steer", "{\"session_id\":\"" + id + R"(","text":"look","file_references":[)" + ref + "]}");
  EXPECT_EQ(with_refs["result"], json::Value::object()) << with_refs.dump();
  EXPECT_EQ(peer.call("session.interrupt", "{\"session_id\":\"" + id + "\"}")["result"], json::Value::object());

  // The turn's events arrive live, up to its failure.
  std::vector<std::string> kinds_seen;
  peer.notes_until([&](const json::Value& n) {
    if (n["method"] == "event") kinds_seen.push_back(n["params"]["event"]["payload"]["type"]);
    return !kinds_seen.empty() && kinds_seen.back() == "turn_failed";
  });
  EXPECT_EQ(count_of(kinds_seen, "turn_started"), 1u);
  EXPECT_EQ(count_of(kinds_seen, "turn_failed"), 1u);
  EXPECT_EQ(count_of(kinds_seen, "item_completed"), 3u) << "the user's message and both steers";
  std::lock_guard g(svc->m);
  EXPECT_EQ(svc->paused, (std::vector<std::string>{id}));
}

TEST_F(SessionRpc, InterruptPausesReceptionEvenWhenItFails) {
  load("s-1");
  Peer peer = connect();
  auto r = error_of(peer.call("session.interrupt", R"({"session_id":"s-1","cancel_queued":true})"));
  EXPECT_TRUE(r.starts_with("-32002 session s-1 has no live process (")) << r;
  EXPECT_EQ(error_of(peer.call("session.interrupt", R"({"session_id":"s-9"})")), "-32001 unknown session s-9");
  std::lock_guard g(svc->m);
  EXPECT_EQ(svc->paused, (std::vector<std::string>{"s-1"})) << "an unknown chat is not paused";
}

TEST_F(SessionRpc, RestartStartsAStoppedHarnessOnceAndRecordsIt) {
  harness_script("hang\n");
  auto s = load("s-1");
  ASSERT_TRUE(core::db::SessionStore(db).set_harness_session_id("s-1", "h-1").ok());
  Peer peer = connect();
  auto started = peer.call("session.restart", R"({"session_id":"s-1"})");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  EXPECT_EQ(started["result"]["session"]["id"], "s-1");
  EXPECT_TRUE(s->live_copy());
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"agent_started"}));
  auto again = peer.call("session.restart", R"({"session_id":"s-1"})");
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"agent_started"})) << "a running harness is left as it was";
  EXPECT_EQ(adapter->starts(), 1);
  EXPECT_EQ(error_of(peer.call("session.restart", R"({"session_id":"s-9"})")), "-32001 unknown session s-9");

  // Restarts of a stopped chat at once share its one start and record it once.
  auto u = load("s-3");
  ASSERT_TRUE(core::db::SessionStore(db).set_harness_session_id("s-3", "h-3").ok());
  std::vector<std::thread> restarts;
  for (int c = 0; c < 3; ++c)
    restarts.emplace_back([&] {
      Peer each = connect();
      auto r = each.call("session.restart", R"({"session_id":"s-3"})");
      EXPECT_TRUE(r.contains("result")) << r.dump();
    });
  for (auto& t : restarts) t.join();
  EXPECT_EQ(adapter->starts(), 2);
  EXPECT_EQ(kinds(u), (std::vector<std::string>{"agent_started"}));

  // A chat that cannot be resumed (Codex, no thread id, no wire log) answers the start failure and records
  // nothing.
  auto t = load("s-2");
  t->update_meta([&](auto& m) { m.harness = protocol::ids::Harness::codex; });
  auto refused = error_of(peer.call("session.restart", R"({"session_id":"s-2"})"));
  EXPECT_TRUE(refused.starts_with("-32004 cannot resume")) << refused;
  EXPECT_TRUE(kinds(t).empty());
}

// Opening a chat wakes its harness whenever there is something to resume it from: a chat known to have
// nothing is not woken again, and once a frame its harness logged names its thread, the next open wakes it.
TEST_F(SessionRpc, OpeningAChatWakesItsHarnessOnceItHasSomethingToResumeFrom) {
  harness_script("hang\n");
  auto s = load("s-1");
  s->update_meta([&](auto& m) { m.harness = protocol::ids::Harness::codex; });
  ASSERT_TRUE(core::db::SessionStore(db).upsert_session(s->meta_copy()).ok());
  Peer peer = connect();
  auto open = [&](const std::string& level) {
    auto r = peer.call("session.attach", R"({"subscription_id":"q","session_id":"s-1","since_seq":0)" + level + "}");
    EXPECT_TRUE(r.contains("result")) << r.dump();
  };
  open("");
  // The wake looked and found nothing to resume from.
  ASSERT_TRUE(eventually([&] {
    auto known = engine::known_resume_id(*s);
    return known && !*known;
  }));
  open("");
  open(R"(,"level":"status")");
  EXPECT_EQ(adapter->starts(), 0);
  EXPECT_FALSE(s->live_copy());

  auto e = engine;
  run([e, s]() -> rt::awaitable<void> {
    auto op = e->chats().hub().on_event("s-1", s, ev::Notice{"info", "thread"},
                                        std::string(R"({"method":"thread/started","params":{"threadId":"th-1"}})"));
    co_await std::move(op);
  });
  open(R"(,"level":"status")");
  open("");
  ASSERT_TRUE(eventually([&] { return s->live_copy().has_value(); }));
  EXPECT_EQ(adapter->starts(), 1);
  EXPECT_EQ(*core::db::SessionStore(db).get_harness_session_id("s-1"), "th-1");
}

TEST_F(SessionRpc, RewindNeedsARunningHarnessThatCanRewind) {
  harness_script("hang\n");
  auto s = load("s-1");
  ASSERT_TRUE(core::db::SessionStore(db).set_harness_session_id("s-1", "h-1").ok());
  Peer peer = connect();
  auto idle = error_of(peer.call("session.rewind", R"({"session_id":"s-1","to":"t-1"})"));
  EXPECT_EQ(idle, "-32002 session s-1 has no live process (send a message to resume it)");
  EXPECT_EQ(adapter->starts(), 0) << "rewind starts nothing";
  go_live("s-1", s, "hang\n");
  EXPECT_EQ(error_of(peer.call("session.rewind", R"({"session_id":"s-1","to":"t-1"})")),
            "-32004 rewind is not supported by this adapter");
  EXPECT_EQ(error_of(peer.call("session.rewind", R"({"session_id":"s-9","to":"t-1"})")), "-32001 unknown session s-9");
}

// As a user would: make a chat, prompt it, follow the turn live, page the transcript; then the daemon
// restarts on the same data dir and the chat is there with the same transcript.
TEST_F(SessionRpc, ChatSurvivesADaemonRestartWithItsTranscript) {
  harness_script(kTurns);
  json::Value transcript;
  std::string id;
  {
    Peer peer = connect();
    auto made = create(peer, R"(,"agent_id":"claude")");
    ASSERT_TRUE(made.contains("result")) << made.dump();
    id = made["result"]["session"]["id"];
    ASSERT_TRUE(peer.call("session.attach", "{\"subscription_id\":\"q\",\"session_id\":\"" + id + "\",\"since_seq\":0}")
                    .contains("result"));
    auto prompted =
        peer.call("session.prompt", "{\"session_id\":\"" + id + R"(","content":[{"type":"text","text":"hi"}]})");
    ASSERT_TRUE(prompted.contains("result")) << prompted.dump();
    auto notes = peer.notes_until([](const json::Value& n) {
      return n["method"] == "event" && n["params"]["event"]["payload"]["type"] == "turn_completed";
    });
    ASSERT_FALSE(notes.empty());
    ASSERT_EQ(notes.back()["params"]["event"]["payload"]["type"], "turn_completed");
    auto page = peer.call("session.items", "{\"session_id\":\"" + id + "\",\"before\":100}");
    ASSERT_TRUE(page.contains("result")) << page.dump();
    transcript = page["result"];
    ASSERT_EQ(transcript["items"].size(), 2u) << transcript.dump();
    EXPECT_EQ(transcript["items"][1]["payload"]["content"][0]["text"], "done");
  }
  // The daemon goes down: every harness stops; a new engine loads the data dir again.
  auto old = engine;
  run([old]() -> rt::awaitable<void> {
    auto op = old->shutdown();
    co_await std::move(op);
  });
  auto opened = core::db::Db::open(dir.path() / "rpc.sqlite3");
  ASSERT_TRUE(opened.ok());
  db = *opened;
  engine = *engine::Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
  ASSERT_TRUE(engine->chats().table().rehydrate().ok());
  Peer peer = connect();
  auto listed = peer.call("session.list");
  ASSERT_EQ(listed["result"]["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"]["sessions"][0]["id"], id);
  auto page = peer.call("session.items", "{\"session_id\":\"" + id + "\",\"before\":100}");
  EXPECT_EQ(page["result"], transcript);
}

}  // namespace
}  // namespace qz::rpc::testing
