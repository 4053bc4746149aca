// `session.events` pages over a served socket, compared byte for byte with the reply built the plain way:
// every logged line parsed into a tree, the page put together as a tree and written. Lines the daemon
// wrote itself go out as they are stored; lines in another form (an older writer's, a repair's) must still
// come out as the tree would write them.

#include <algorithm>
#include <fstream>

#include "daemon/rpc/session_fixture.hpp"
#include "support/text.hpp"

namespace qz::rpc::testing {
namespace {

namespace ev = protocol::events;
namespace it = protocol::items;

// One logged event of the file: where its line starts and ends, and the event's tree.
struct Stored {
  std::uint64_t seq;
  std::uint64_t line_start;
  std::uint64_t line_end;
  json::Value tree;
};

struct StoredLog {
  std::vector<Stored> events;
  std::uint64_t size = 0;  // of the file, every line whole
};

// Every event of an events file, as the tree reader takes them: blank lines skipped, several events on one
// line sharing it.
StoredLog stored_events(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  StoredLog out;
  for (std::string line; std::getline(in, line);) {
    const std::uint64_t start = out.size;
    out.size += line.size() + 1;
    json::TextStream stream(qz::text::trim(line), ev::Event::kLineMaxDepth);
    while (stream.more()) {
      auto v = stream.next<json::Value>();
      EXPECT_TRUE(v.ok()) << line;
      if (!v.ok()) break;
      out.events.push_back({v->at("seq").get<std::uint64_t>(), start, out.size, std::move(*v)});
    }
  }
  return out;
}

// The reply as a tree-built page writes it: the events after `after_seq` up to the byte budget (the first
// always; a line's events come together), each its line's tree written again.
std::string tree_reply(std::uint64_t id, const StoredLog& log, std::uint64_t after_seq, std::uint64_t budget) {
  json::Value events = json::Value::array();
  std::uint64_t bytes = 0, pos = log.size;
  bool more = false;
  const auto& all = log.events;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t next = i;  // past the events of this line
    bool wanted = false;
    for (; next < all.size() && all[next].line_start == all[i].line_start; ++next)
      wanted = wanted || all[next].seq > after_seq;
    const std::uint64_t len = all[i].line_end - all[i].line_start;
    if (wanted) {
      if (!events.empty() && bytes + len > budget) {
        more = true;
        pos = all[i].line_start;
        break;
      }
      bytes += len;
      for (std::size_t j = i; j < next; ++j)
        if (all[j].seq > after_seq) events.push_back(all[j].tree);
    }
    i = next;
  }
  json::Value result = json::Value::object();
  result["events"] = std::move(events);
  result["next_offset"] = pos;
  result["more"] = more;
  return "{\"id\":" + std::to_string(id) + ",\"result\":" + json::dump(result) + "}";
}

// Equal replies, or where they part (a page can be megabytes long).
::testing::AssertionResult same_reply(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin()).first - got.begin());
  const std::size_t from = at > 80 ? at - 80 : 0;
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", apart at byte " << at
                                       << "\n got: " << got.substr(from, 200) << "\nwant: " << want.substr(from, 200);
}

class SessionEvents : public SessionRpcTest {
 protected:
  fs::path events_file(const std::string& id) { return engine->chats().table().session_dir(id) / "events.jsonl"; }

  // Pages the whole log with `budget` bytes a page, each resumed from the last one's offset, then the same
  // pages asked by seq alone, and every reply compared with the tree-built one. The number of pages.
  std::size_t page_through(Peer& peer, const std::string& id, std::uint64_t max_bytes, std::uint64_t budget) {
    const auto log = stored_events(events_file(id));
    std::uint64_t after = 0;
    std::optional<std::uint64_t> offset;
    std::size_t pages = 0;
    for (;;) {
      std::string params = "{\"session_id\":\"" + id + "\",\"after_seq\":" + std::to_string(after) +
                           ",\"max_bytes\":" + std::to_string(max_bytes);
      std::string by_seq = params + "}";
      if (offset) params += ",\"offset\":" + std::to_string(*offset);
      params += "}";
      const std::string line = peer.call_line("session.events", params);
      EXPECT_TRUE(same_reply(line, tree_reply(peer.last_id(), log, after, budget))) << params;
      const std::string again = peer.call_line("session.events", by_seq);
      EXPECT_TRUE(same_reply(again, tree_reply(peer.last_id(), log, after, budget))) << by_seq;
      ++pages;
      auto reply = json::parse(line);
      if (!reply.ok() || !(*reply)["result"]["more"].get<bool>() || pages > 100000) break;
      after = (*reply)["result"]["events"].back()["seq"].get<std::uint64_t>();
      offset = (*reply)["result"]["next_offset"].get<std::uint64_t>();
    }
    return pages;
  }
};

// A payload of every kind as it comes by default, and then filled ones: text that is not UTF-8 (logged
// as its lossy decoding), characters of four bytes, control characters, quotes and backslashes, the
// separators that JavaScript treats as line ends, floats and the widest integers.
std::vector<ev::EventPayload> every_kind_and_odd_text() {
  std::vector<ev::EventPayload> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) { (out.push_back(ev::EventPayload(std::in_place_index<I>)), ...); }
  (std::make_index_sequence<std::variant_size_v<ev::EventPayload::variant>>());
  const std::vector<std::string> texts = {"plain",
                                          "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8 \xe2\x80\xa9",
                                          "not UTF-8: \xff\xfe \xc3 \xed\xa0\x80 end",
                                          std::string("nul \0 bell \a del \x7f esc \x1b", 24),
                                          "\"quoted\" \\back\\ /slash/ \b\f\n\r\t",
                                          std::string(3000, 'x')};
  for (const auto& t : texts) {
    out.push_back(ev::Notice{"info", t});
    out.push_back(ev::ItemDelta{"i-" + t.substr(0, 5), it::TextDelta{t}});
    out.push_back(ev::ItemCompleted{"c-1", it::CommandExec{t, "/w", t, -1}});
  }
  ev::UsageInfo usage;
  usage.total_tokens = UINT64_MAX;
  usage.cost_usd = 0.1;
  usage.session_used_pct = 1e-7;
  usage.weekly_used_pct = 1e300;
  usage.monthly_used_pct = -0.0;
  usage.token_costs = protocol::usage::TokenCosts{12345.678, 5e-324, 2.5, 100.0};
  out.push_back(ev::SessionUsage{usage});
  auto input = json::parse(R"({"n":[0,-1,-9223372036854775808,18446744073709551615,1.5,-2.25e-8,1e21],)"
                           R"("deep":[[[{"k":"v","e":{},"a":[]}]]],"t":true,"f":false,"z":null,"s":"\u0001\u001f"})");
  EXPECT_TRUE(input.ok());
  out.push_back(
      ev::ItemStarted{"tool-1", "t-1", it::ToolCall{"mcp__x", *input, "", it::ToolKind::other, std::nullopt}});
  return out;
}

TEST_F(SessionEvents, PagesOfWrittenLinesAreTheTreeBuiltPagesByteForByte) {
  auto s = load("s-1");
  const auto payloads = every_kind_and_odd_text();
  // Enough rounds for many pages at the smallest budget; one line longer than the largest budget alone.
  for (int round = 0; round < 40; ++round)
    for (const auto& p : payloads) ASSERT_TRUE(s->log->append(p).ok());
  ASSERT_TRUE(s->log->append(ev::Notice{"info", std::string(4500000, 'y')}).ok());
  for (const auto& p : payloads) ASSERT_TRUE(s->log->append(p).ok());
  Peer peer = connect();

  struct Budget {
    std::uint64_t asked, used;
  };
  for (Budget b : {Budget{10, 1024}, Budget{5000, 5000}, Budget{524288, 524288}, Budget{100000000, 4194304}}) {
    SCOPED_TRACE(b.asked);
    EXPECT_GT(page_through(peer, "s-1", b.asked, b.used), 2u);
  }

  // After-seq edges: none yet, inside, the last but one, the last, beyond the last, the largest.
  const auto log = stored_events(events_file("s-1"));
  const std::uint64_t last = log.events.back().seq;
  for (std::uint64_t after : {std::uint64_t{0}, std::uint64_t{1}, last / 2, last - 1, last, last + 5, UINT64_MAX}) {
    SCOPED_TRACE(after);
    const std::string params = "{\"session_id\":\"s-1\",\"after_seq\":" + std::to_string(after) + "}";
    const std::string line = peer.call_line("session.events", params);
    EXPECT_TRUE(same_reply(line, tree_reply(peer.last_id(), log, after, 524288)));
  }
}

// Lines the daemon's writer does not write but a log may hold, from an older writer or a repair: each
// page holds them as the tree writes them, never as stored, so that no page carries a key twice, a
// number beyond 64 bits or a form the daemon's own lines never have.
TEST_F(SessionEvents, LinesInAnotherFormComeOutAsTheTreeWritesThem) {
  // A tool's input as another writer may have written it: a key twice, "-0", an exponent, trailing zeros,
  // an integer beyond 64 bits.
  std::string odd_input =
      ev::Event{6, 6, ev::ItemStarted{"x", "t", it::ToolCall{"n", "@", "", it::ToolKind::other, std::nullopt}}}
          .to_json();
  odd_input.replace(odd_input.find(R"("@")"), 3,
                    R"({"a":1,"a":2,"b":-0,"c":1E2,"d":1.50,"e":18446744073709551616,"f":0.1000})");
  const std::string plain = R"({"seq":1,"at_ms":1,"payload":{"type":"notice","level":"info","message":"first"}})";
  const std::vector<std::string> odd = {
      R"({"seq":2, "at_ms":2, "payload": {"type":"notice","level":"info","message":"spaced"}})",
      R"(  {"seq":3,"at_ms":3,"payload":{"type":"notice","level":"info","message":"padded"}}  )"
      "\r",
      R"({"seq":4,"at_ms":4,"payload":{"type":"notice","level":"info","message":"caf\u00e9 \/ \u001F \u0041 \ud83d\ude00"}})",
      R"({"seq":5,"at_ms":5,"payload":{"type":"notice","level":"info","message":"a \u2028 and a \u007f"}})",
      odd_input,
      R"({"seq":7,"at_ms":7,"payload":{"type":"notice","level":"info","message":"a"}} {"seq":8,"at_ms":8,"payload":{"type":"notice","level":"info","message":"b"}})",
      "",
      R"({"seq":9,"at_ms":9,"payload":{"type":"notice","level":"info","message":"nbsp after"}})"
      "\xc2\xa0",
  };
  const std::string after = R"({"seq":10,"at_ms":10,"payload":{"type":"notice","level":"info","message":"last"}})";
  fs::create_directories(events_file("s-1").parent_path());
  {
    std::ofstream out(events_file("s-1"), std::ios::binary);
    out << plain << "\n";
    for (const auto& l : odd) out << l << "\n";
    out << after << "\n";
  }
  auto s = load("s-1");
  ASSERT_EQ(s->log->last_seq(), 10u) << "the log opens with every line";
  Peer peer = connect();
  for (std::uint64_t budget : {std::uint64_t{1024}, std::uint64_t{524288}})
    EXPECT_GE(page_through(peer, "s-1", budget, budget), 1u);
  const auto log = stored_events(events_file("s-1"));
  for (std::uint64_t a = 0; a <= 10; ++a) {
    SCOPED_TRACE(a);
    const std::string line =
        peer.call_line("session.events", "{\"session_id\":\"s-1\",\"after_seq\":" + std::to_string(a) + "}");
    EXPECT_TRUE(same_reply(line, tree_reply(peer.last_id(), log, a, 524288)));
  }
  // The lines in the writer's form are passed on as stored; the others are not.
  const std::string all = peer.call_line("session.events", R"({"session_id":"s-1","after_seq":0})");
  EXPECT_NE(all.find(plain), std::string::npos);
  EXPECT_NE(all.find(after), std::string::npos);
  EXPECT_EQ(all.find(odd[0]), std::string::npos);
  EXPECT_NE(all.find(R"("input":{"a":2,"b":0,"c":100.0,"d":1.5,"e":18446744073709551616.0,"f":0.1})"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("\"message\":\"caf\xc3\xa9 / \\u001f A \xf0\x9f\x98\x80\""), std::string::npos) << all;
}

// Lines a page passes on unchecked are lines of the file it knew them in: a file put in place of the log's
// own under the same name is checked line by line again, however alike its lines' starts.
TEST_F(SessionEvents, AFileInPlaceOfTheLogsOwnIsCheckedAgain) {
  auto s = load("s-1");
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(s->log->append(ev::Notice{"info", "written here, line " + std::to_string(i)}).ok());
  Peer peer = connect();
  EXPECT_EQ(page_through(peer, "s-1", 524288, 524288), 1u);

  std::string other;
  for (int i = 1; i <= 40; ++i)
    other += "{\"seq\":" + std::to_string(i) +
             ", \"at_ms\":1, \"payload\":{\"type\":\"notice\",\"level\":\"info\",\"message\":\"o\"}}\n";
  ASSERT_LT(other.size(), fs::file_size(events_file("s-1")));
  const fs::path put = events_file("s-1").string() + ".new";
  {
    std::ofstream out(put, std::ios::binary);
    out << other;
  }
  fs::rename(put, events_file("s-1"));
  EXPECT_EQ(page_through(peer, "s-1", 524288, 524288), 1u);
  const std::string all = peer.call_line("session.events", R"({"session_id":"s-1","after_seq":0})");
  EXPECT_EQ(all.find(", \"at_ms\""), std::string::npos) << all;
}

}  // namespace
}  // namespace qz::rpc::testing
