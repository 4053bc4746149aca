/*
 * Checks that events and their payloads read from JSON log lines and write back to the exact same
 * bytes, and that bad input fails with the expected message. The golden table holds one line per
 * payload kind in variant order, and later tests also pick lines from it by index. The small
 * helpers wrap a bare payload in a fixed envelope, so payload tests run through the same line
 * parser as whole events. Deltas get two tests that hold their separate writing and reading paths
 * to the answers of the general ones. The remaining tests cover several events on a line, depth
 * limits, defaults, and the array form of events and payloads.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "protocol/events.hpp"

using namespace qz::protocol;
using events::Event;
using events::EventPayload;

namespace {

// One golden log line per kind, in the exact written form.
const std::vector<std::pair<std::string, std::string>> kGolden = {
    {"turn_started", R"({"seq":1,"at_ms":1700000000000,"payload":{"type":"turn_started","turn":"t-1"}})"},
    {"turn_completed",
     R"({"seq":2,"at_ms":2,"payload":{"type":"turn_completed","turn":"t-1","usage":{"input":10,"output":20,"cached_input":5,"model":null}}})"},
    {"turn_failed",
     R"({"seq":3,"at_ms":3,"payload":{"type":"turn_failed","turn":"t-1","error":"limit hit","code":{"type":"rate_limited","resets_at_ms":99,"window":"weekly"}}})"},
    {"item_started",
     R"({"seq":4,"at_ms":4,"payload":{"type":"item_started","item_id":"i-1","turn":"t-1","payload":{"type":"agent_message","content":[{"type":"text","text":"hi"}]}}})"},
    {"item_delta",
     R"({"seq":5,"at_ms":5,"payload":{"type":"item_delta","item_id":"i-1","delta":{"type":"output","text":"line\n"}}})"},
    {"item_completed",
     R"({"seq":6,"at_ms":6,"payload":{"type":"item_completed","item_id":"i-2","payload":{"type":"command_exec","command":"ls -l","cwd":"/w","output":"","exit":-1}}})"},
    {"state_changed", R"({"seq":7,"at_ms":7,"payload":{"type":"state_changed","state":"requires_action"}})"},
    {"approval_requested",
     R"({"seq":8,"at_ms":8,"payload":{"type":"approval_requested","request":{"id":"a-1","session":"s-1","turn":"t-1","subject":{"type":"command","argv":["rm","-rf","x"],"cwd":"/w"},"reason":null,"suggestions":[{"label":"always","rule":{"b":1,"a":2}}],"extras":null}}})"},
    {"approval_resolved",
     R"({"seq":9,"at_ms":9,"payload":{"type":"approval_resolved","approval_id":"a-1","decision_summary":"deny: no"}})"},
    {"session_title", R"({"seq":10,"at_ms":10,"payload":{"type":"session_title","title":"Fix the \"build\" é"}})"},
    {"session_issue",
     R"({"seq":11,"at_ms":11,"payload":{"type":"session_issue","issue":{"provider":"github","key":"#42","url":"u","title":"t","pr":{"number":7,"url":"p","state":"open"}}}})"},
    {"session_model", R"({"seq":12,"at_ms":12,"payload":{"type":"session_model","model":"opus"}})"},
    {"session_effort", R"({"seq":13,"at_ms":13,"payload":{"type":"session_effort","effort":null}})"},
    {"session_usage",
     R"({"seq":14,"at_ms":14,"payload":{"type":"session_usage","usage":{"total_tokens":100,"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"reasoning_tokens":null,"token_breakdown_complete":true,"token_costs":{"input":0.5,"output":null,"cache_read":null,"cache_write":null},"token_costs_epoch":"e","context_tokens":null,"context_window":null,"cost_usd":1.25,"cost_is_estimate":null,"session_used_pct":42.5,"session_resets_at_ms":null,"weekly_used_pct":null,"weekly_resets_at_ms":null,"monthly_used_pct":null,"monthly_resets_at_ms":null}}})"},
    {"session_goal",
     R"({"seq":15,"at_ms":15,"payload":{"type":"session_goal","goal":{"objective":"o","status":"active","iterations":0,"last_reason":null,"tokens_used":null,"token_budget":null,"time_used_seconds":null}}})"},
    {"session_commands",
     R"({"seq":16,"at_ms":16,"payload":{"type":"session_commands","commands":[{"name":"review","description":"","argument_hint":"[file]"}]}})"},
    {"session_limit",
     R"({"seq":17,"at_ms":17,"payload":{"type":"session_limit","wait":{"resets_at_ms":1,"window":"session","resume_at_ms":30001,"attempts":0}}})"},
    {"notice", R"({"seq":18,"at_ms":18,"payload":{"type":"notice","level":"warn","message":"m"}})"},
    {"agent_stopped",
     R"({"seq":19,"at_ms":19,"payload":{"type":"agent_stopped","reason":"the agent process exited"}})"},
    {"agent_started", R"({"seq":20,"at_ms":20,"payload":{"type":"agent_started"}})"},
    {"agent_message",
     R"({"seq":21,"at_ms":21,"payload":{"type":"agent_message","from":{"handle":"m/s-1","agent_id":"codex","title":"A","machine_name":"mac"},"to":{"handle":"m/s-2","agent_id":"acp","title":"B","machine_name":"mac"},"text":"hello","direction":"in","hops":1,"report":false,"message_id":"msg-1","human":true}})"},
    {"agent_message_delivery",
     R"({"seq":22,"at_ms":22,"payload":{"type":"agent_message_delivery","receipt":{"message_id":"m","request_id":"r","to":"h","state":"queued","waiting":"turn","reason":null}}})"},
    {"reception_changed",
     R"({"seq":23,"at_ms":18446744073709551615,"payload":{"type":"reception_changed","paused":true}})"},
};

// Parses a line that must hold exactly one event. A failure is recorded without stopping the test
// and a default Event comes back, so comparisons made by the caller may fail as well.
Event one(std::string_view line) {
  auto r = Event::parse_line(line);
  EXPECT_TRUE(r.ok()) << line << ": " << (r.ok() ? "" : r.error().message());
  // The size is looked at only when parsing succeeded, since a failed result holds no vector to
  // ask.
  if (!r.ok() || r->size() != 1) {
    ADD_FAILURE() << "expected one event: " << line;
    return {};
  }
  return std::move(r->front());
}

// Returns the parser's message, or an empty string when the payload is accepted, so comparing with
// "" tells success from failure. The envelope put in front is 29 bytes long, which shifts each
// column in a message by 29.
std::string payload_error(std::string_view payload) {
  auto r = Event::parse_line(std::string(R"({"seq":1,"at_ms":1,"payload":)") + std::string(payload) + "}");
  return r.ok() ? std::string() : r.error().message();
}

// The payload written back alone.
std::string payload_text(std::string_view payload) {
  // Goes through one(), so a payload that does not parse is reported there and the text returned
  // is that of a default event's payload.
  Event e = one(std::string(R"({"seq":1,"at_ms":1,"payload":)") + std::string(payload) + "}");
  return qz::json::to_text(e.payload);
}

}  // namespace

TEST(Event, GoldenLinesRoundTrip) {
  // Ties the table to the variant: a new payload kind needs a golden line, placed at the same
  // position as its alternative, because the loop below compares the variant index with the row
  // number. It asserts, so a table of the wrong size ends the test here.
  ASSERT_EQ(kGolden.size(), std::variant_size_v<EventPayload::variant>);
  for (std::size_t k = 0; k < kGolden.size(); ++k) {
    const auto& [kind, line] = kGolden[k];
    Event e = one(line);
    EXPECT_EQ(e.payload.index(), k) << kind;
    EXPECT_EQ(e.payload.kind(), kind);
    // The comparison is by bytes, so key order, explicit nulls and escaping all count. In the
    // approval row the rule {"b":1,"a":2} must keep b before a, and the é in the title row must
    // stay unescaped.
    EXPECT_EQ(e.to_json(), line) << kind;
    EXPECT_EQ(*e.to_shared_json(), line);
    // Writing by way of the tree must lose nothing either. The last row has at_ms
    // 18446744073709551615, which a double cannot hold exactly, so the tree has to keep integers
    // apart from floating point.
    EXPECT_EQ(qz::json::dump(qz::json::to_tree(e)), line) << kind;
    EventPayload copy = e.payload;
    EXPECT_EQ(copy, e.payload);
  }
}

// Deltas have a writer of their own: its text must be the record writer's, byte for byte, whatever the
// strings hold, and read back to the same event.
TEST(Event, DeltaTextIsTheRecordWritersText) {
  // Used twice with a quote between, giving 20001 characters: the one character that needs an
  // escape comes after 10000 that do not.
  const std::string big(10000, 'x');
  struct Case {
    const char* name;
    std::uint64_t seq, at_ms;
    std::string item_id, text;
    bool output;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"plain",            5, 1700000000000, "i-1", "hello", false},
      {"output",           6, 6, "i-2", "line\n", true},
      {"empty text",       0, 0, "", "", false},
      {"largest numbers",  UINT64_MAX, UINT64_MAX, "i-3", "x", false},
      {"escapes",          7, 7, "i-\"4\"", "tab\t quote\" back\\ nl\n cr\r \x01 \x1f \x7f", false},
      {"non-ascii",        8, 8, "i-5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"bad utf-8",        9, 9, "i-\xff", "ok \xc3 then \x80\xfe", false},
      {"longer than a buffer", 10, 10, "i-6", big + "\"" + big, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The flag picks which alternative the delta holds, and with it whether "output" or "text" is
    // written as its type.
    events::ItemDelta delta{c.item_id, c.output ? items::ItemDelta(items::OutputDelta{c.text})
                                                : items::ItemDelta(items::TextDelta{c.text})};
    Event e{c.seq, c.at_ms, delta};
    // The reference text for this case; the other ways of writing are compared with it rather than
    // with a literal.
    const std::string generic = qz::json::to_text(e);
    EXPECT_EQ(e.to_json(), generic) << c.name;
    EXPECT_EQ(qz::json::dump(qz::json::to_tree(e)), generic) << c.name;
    // append_json must add to what the string already holds, so the text put there first has to
    // survive.
    std::string appended = "before ";
    e.append_json(appended);
    EXPECT_EQ(appended, "before " + generic) << c.name;
    Event back = one(generic);
    EXPECT_EQ(back.to_json(), generic) << c.name;
    // Bytes that are not valid UTF-8 do not have to come back as they were, so that case is held
    // only to the check above: its written text must read and write again unchanged. The
    // string_view makes this a comparison of contents, not of pointers.
    if (c.name != std::string_view("bad utf-8")) { EXPECT_EQ(back, e) << c.name; }
  }
}

// A delta's line is read past the record reader when laid out as written: every line, laid out so or not,
// must read as the general reader reads it, and fail where it fails.
TEST(Event, DeltaLinesReadAsTheGeneralReaderReadsThem) {
  // Stops just before the delta, so each line adds the delta and then three closing braces for
  // delta, payload and event. The line with the text "short" has only two and leaves the event
  // open.
  const std::string head = R"({"seq":12,"at_ms":1700000000000,"payload":{"type":"item_delta","item_id":"i-1",)";
  const std::vector<std::string> lines = {
      head + R"("delta":{"type":"text","text":"hello"}}})",
      head + R"("delta":{"type":"output","text":"line\n"}}})",
      head + R"("delta":{"type":"text","text":""}}})",
      head + R"("delta":{"type":"text","text":"tab\t \"q\" \u00e9 \ud83d\ude00 caf)"
             "\xc3\xa9"
             R"("}}})",
      R"({"seq":0,"at_ms":0,"payload":{"type":"item_delta","item_id":"i-\"x\"","delta":{"type":"text","text":"a"}}})",
      head + R"("delta":{"type":"text","text":"hello"}}}  )"
             "\r\n",
      // Laid out otherwise: the general reader's answer.
      " " + head + R"("delta":{"type":"text","text":"lead"}}})",
      head + R"("delta":{"text":"reordered","type":"text"}}})",
      head + R"("delta":{"type":"text","text":"extra","more":1}}})",
      R"({"seq":12, "at_ms":1,"payload":{"type":"item_delta","item_id":"i-1","delta":{"type":"text","text":"sp"}}})",
      R"({"seq":18446744073709551615,"at_ms":1,"payload":{"type":"item_delta","item_id":"i","delta":{"type":"text","text":"big"}}})",
      head + R"("delta":{"type":"text","text":"one"}}})" + head + R"("delta":{"type":"text","text":"two"}}})",
      // Refused by both.
      head + R"("delta":{"type":"text","text":"bad \q escape"}}})",
      head + R"("delta":{"type":"text","text":"open)",
      head + R"("delta":{"type":"text","text":"short"}})",
      head + R"("delta":{"type":"image","text":"kind"}}})",
      R"({"seq":01,"at_ms":1,"payload":{"type":"item_delta","item_id":"i","delta":{"type":"text","text":"zero"}}})",
      head + R"("delta":{"type":"text","text":"tail"}}} x)",
  };
  for (const std::string& line : lines) {
    std::vector<Event> general;
    // Uses the event line's own depth limit, so that the two readers cannot differ merely because
    // one allows deeper nesting.
    qz::json::TextStream stream(line, Event::kLineMaxDepth);
    // Starts true and turns false at the first value that fails, which also ends the loop. An
    // element is added before each read, so after a failure the vector still has an entry for the
    // event that could not be read.
    bool general_ok = true;
    while (general_ok && stream.more()) general_ok = stream.next_into(general.emplace_back()).ok();
    std::vector<Event> read;
    const bool read_ok = Event::parse_line_into(line, read).ok();
    EXPECT_EQ(read_ok, general_ok) << line;
    // The vectors are compared only after success: on failure parse_line_into leaves its vector
    // empty, while the general loop keeps what it had gathered.
    if (read_ok && general_ok) { EXPECT_EQ(read, general) << line; }
  }
}

TEST(Event, SeveralEventsOnOneLine) {
  // Nothing separates the two objects; the closing brace of the first is enough to end it.
  std::string both = kGolden[0].second + kGolden[6].second;
  auto r = Event::parse_line(" \t" + both + "  \r\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  // Row 6 of the table carries seq 7, so this shows that the second event is the one that was
  // appended.
  EXPECT_EQ((*r)[1].seq, 7u);
  // A newline or a space between events is accepted too, even within a single call.
  auto all = Event::parse_line(kGolden[0].second + "\n" + kGolden[1].second + " " + kGolden[22].second);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  // A line with no events is a success with an empty vector, not an error, and so is one of
  // whitespace alone.
  EXPECT_TRUE(Event::parse_line("").value().empty());
  EXPECT_TRUE(Event::parse_line(" \t\r\n ").value().empty());

  // One vector for many lines holds each line's events alone, and none after a line that fails.
  std::vector<Event> kept;
  ASSERT_TRUE(Event::parse_line_into(both, kept).ok());
  EXPECT_EQ(kept.size(), 2u);
  // The first event here is valid and the second lacks its turn. Neither it nor the two events
  // left from the call before may remain.
  EXPECT_FALSE(
      Event::parse_line_into(kGolden[0].second + R"({"seq":2,"at_ms":2,"payload":{"type":"turn_started"}})", kept)
          .ok());
  EXPECT_TRUE(kept.empty());
  // The same vector can be used again straight after a failure, without being cleared by the
  // caller.
  ASSERT_TRUE(Event::parse_line_into(kGolden[6].second, kept).ok());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].to_json(), kGolden[6].second);
}

TEST(Event, LineFailuresDiscardTheLine) {
  const std::string good = kGolden[0].second;
  struct Case {
    std::string line;
    std::string error;
  };
  // Columns count the bytes read so far, starting at 1. The good line is 78 bytes, so a comma
  // after it is reported at 78, and the payload of a second event, closing at its byte 52, gives
  // 78 + 52 = 130. The value 18446744073709551616 is one above the largest u64 and is read as
  // floating point, which is why the message names that type.
  for (const auto& c : std::vector<Case>{
           {good + "," + good, "expected value at line 1 column 78"},
           {good + R"({"seq":2,"at_ms":2,"payload":{"type":"turn_started"}})",
            "missing field `turn` at line 1 column 130"},
           {R"({"seq":1,"at_ms":2})", "missing field `payload` at line 1 column 19"},
           {R"({"payload":{"type":"agent_started"}})", "missing field `seq` at line 1 column 36"},
           {R"({"seq":1,"seq":2,"at_ms":1,"payload":{"type":"agent_started"}})",
            "duplicate field `seq` at line 1 column 14"},
           {R"({"seq":-1,"at_ms":1,"payload":{"type":"agent_started"}})",
            "invalid value: integer `-1`, expected u64 at line 1 column 9"},
           {R"({"seq":1.0,"at_ms":1,"payload":{"type":"agent_started"}})",
            "invalid type: floating point `1.0`, expected u64 at line 1 column 10"},
           {R"({"seq":18446744073709551616,"at_ms":1,"payload":{"type":"agent_started"}})",
            "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 27"},
           {R"([1,2])", "invalid length 2, expected struct Event with 3 elements at line 1 column 5"},
           {R"([1,2,{"type":"agent_started"},4])", "trailing characters at line 1 column 30"},
           {"5", "invalid type: integer `5`, expected struct Event at line 1 column 1"},
           {"{\"seq\":1", "EOF while parsing an object at line 1 column 8"},
       }) {
    auto r = Event::parse_line(c.line);
    // Must assert, because the error is read on the next line and exists only on failure.
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().message(), c.error) << c.line;
  }
  // An extra key of any type is skipped; the array form reads like the object form.
  Event e = one(
      R"({"x":{"deep":[1,{"y":null}]},"seq":1,"at_ms":1700000000000,"payload":{"turn":"t-1","type":"turn_started"}})");
  EXPECT_EQ(e.to_json(), kGolden[0].second);
  // In array form the event is seq, at_ms, payload, and the payload is its type followed by its
  // fields in order.
  EXPECT_EQ(one(R"([1,1700000000000,["turn_started","t-1"]])"), e);
  EXPECT_EQ(one(R"({"seq":18446744073709551615,"at_ms":0,"payload":{"type":"agent_started"}})").seq,
            18446744073709551615u);
}

TEST(Event, NestingLimit) {
  // Builds a line nested to exactly the given depth: the event and payload objects count as two
  // and arrays make up the rest, so 5 gives three arrays. Levels must be at least 2, or the cast
  // would turn a negative count into a huge one. The arrays sit under an unknown key, which shows
  // that skipped values count towards the limit too.
  auto nested = [](int levels) {
    std::string in(static_cast<std::size_t>(levels - 2), '[');
    std::string out(static_cast<std::size_t>(levels - 2), ']');
    return R"({"seq":1,"at_ms":1,"payload":{"type":"agent_started","x":)" + in + out + "}}";
  };
  // An event line has room above the usual limit for the envelope around a value taken in at that limit.
  EXPECT_TRUE(Event::parse_line(nested(Event::kLineMaxDepth - 1)).ok());
  // The limit itself is already refused; the deepest line accepted is one level less.
  auto r = Event::parse_line(nested(Event::kLineMaxDepth));
  ASSERT_FALSE(r.ok());
  // Compares the first 24 characters, the length of the phrase, and so leaves out the position.
  EXPECT_EQ(r.error().message().substr(0, 24), "recursion limit exceeded");
  // Other text keeps the usual limit.
  const std::string deep = std::string(qz::json::kMaxDepth - 1, '[') + std::string(qz::json::kMaxDepth - 1, ']');
  // The same boundary holds here: kMaxDepth - 1 arrays parse, and one more pair of brackets around
  // them reaches the limit and fails.
  EXPECT_TRUE(qz::json::parse(deep).ok());
  EXPECT_FALSE(qz::json::parse("[" + deep + "]").ok());
}

TEST(EventPayload, CommonRules) {
  // The type need not come first when read, but it is written first.
  EXPECT_EQ(payload_text(R"({"turn":"t","type":"turn_started"})"), R"({"type":"turn_started","turn":"t"})");
  struct Case {
    const char* payload;
    const char* error_start;
  };
  // In array form the lengths leave out the type: ["turn_failed","t"] counts as 1 and
  // ["turn_started","t","x"] as 2. The payload's own type must be a string, so 0 is refused,
  // whereas the type inside code may also be an index, and 1 fails there only for being out of
  // range.
  for (auto c : std::initializer_list<Case>{
           {R"({"turn":"t"})", "missing field `type`"},
           {R"({"type":"turn_started","type":"turn_started","turn":"t"})", "duplicate field `type`"},
           {R"({"type":"Turn_started","turn":"t"})",
            "unknown variant `Turn_started`, expected one of `turn_started`, `turn_completed`, `turn_failed`, "
            "`item_started`, "
            "`item_delta`, `item_completed`, `state_changed`, `approval_requested`, `approval_resolved`, "
            "`session_title`, "
            "`session_issue`, `session_model`, `session_effort`, `session_usage`, `session_goal`, `session_commands`, "
            "`session_limit`, `notice`, `agent_stopped`, `agent_started`, `agent_message`, `agent_message_delivery`, "
            "`reception_changed`"},
           {R"({"type":0,"turn":"t"})", "invalid type: integer `0`, expected variant identifier"},
           {R"({"type":"turn_started"})", "missing field `turn`"},
           {R"({"type":"turn_started","turn":null})", "invalid type: null, expected a string"},
           {R"({"type":"turn_completed","turn":"t","usage":{"input":1,"output":2}})", "missing field `cached_input`"},
           {R"({"type":"turn_completed","turn":"t","usage":{"input":-1,"output":2,"cached_input":0}})",
            "invalid value: integer `-1`"},
           {R"({"type":"turn_completed","turn":"t","usage":{"input":1.5,"output":2,"cached_input":0}})",
            "invalid type: floating point `1.5`"},
           {R"({"type":"turn_failed","turn":"t"})", "missing field `error`"},
           {R"({"type":"turn_failed","turn":"t","error":"e","code":{"window":"weekly"}})", "missing field `type`"},
           {R"({"type":"turn_failed","turn":"t","error":"e","code":{"type":"rate_limited","window":"daily"}})",
            "unknown variant `daily`"},
           {R"({"type":"turn_failed","turn":"t","error":"e","code":{"type":1}})",
            "invalid value: integer `1`, expected variant index 0 <= i < 1"},
           {R"({"type":"turn_failed","turn":"t","error":"e","code":{"type":true}})",
            "invalid type: boolean `true`, expected variant identifier"},
           {R"({"type":"approval_resolved","approval_id":"a"})", "missing field `decision_summary`"},
           {R"(["turn_failed","t"])",
            "invalid length 1, expected struct variant EventPayload::TurnFailed with 3 elements"},
           {R"(["turn_started","t","x"])", "invalid length 2, expected 1 element in sequence"},
           {R"([])", "missing field `type`"},
           {R"("turn_started")", "invalid type: string \"turn_started\", expected internally tagged enum EventPayload"},
           {R"(["agent_started","x"])", "invalid length 1, expected 0 elements in sequence"},
       }) {
    std::string e = payload_error(c.payload);
    // Only the start is compared, which leaves out the position at the end. An accepted payload
    // gives an empty string and fails here, as no expected start is empty.
    EXPECT_EQ(e.substr(0, std::string(c.error_start).size()), c.error_start) << c.payload << " -> " << e;
  }
  // Key names are case-sensitive: "Turn" is skipped as an unknown key and does not clash with
  // "turn".
  EXPECT_EQ(payload_text(R"({"Turn":"x","turn":"t","type":"turn_started","extra":{"a":[1]}})"),
            R"({"type":"turn_started","turn":"t"})");
  // A missing usage reads as null and is written out as null, in the object form and in the array
  // form below.
  EXPECT_EQ(payload_text(R"({"type":"turn_completed","turn":"t"})"),
            R"({"type":"turn_completed","turn":"t","usage":null})");
  EXPECT_EQ(payload_text(R"(["turn_completed","t"])"), R"({"type":"turn_completed","turn":"t","usage":null})");
  EXPECT_EQ(payload_text(R"({"type":"turn_completed","turn":"t","usage":{"input":1,"output":2,"cached_input":0}})"),
            R"({"type":"turn_completed","turn":"t","usage":{"input":1,"output":2,"cached_input":0,"model":null}})");
  // Unlike usage, a null code is left out of the written text altogether.
  EXPECT_EQ(payload_text(R"({"type":"turn_failed","turn":"t","error":"e","code":null})"),
            R"({"type":"turn_failed","turn":"t","error":"e"})");
  // Index 0 stands for rate_limited and is written back by name. The window comes before the type
  // here, so the fields of code cannot depend on the type being read first. The absent
  // resets_at_ms becomes an explicit null.
  EXPECT_EQ(
      payload_text(R"({"type":"turn_failed","turn":"t","error":"e","code":{"window":"weekly","type":0}})"),
      R"({"type":"turn_failed","turn":"t","error":"e","code":{"type":"rate_limited","resets_at_ms":null,"window":"weekly"}})");
  // An empty summary is a value and is kept; only leaving the key out is an error, as in the table
  // above.
  EXPECT_EQ(payload_text(R"({"type":"approval_resolved","approval_id":"a","decision_summary":""})"),
            R"({"type":"approval_resolved","approval_id":"a","decision_summary":""})");
}

TEST(EventPayload, SessionKinds) {
  // These kinds have a single field that may be null, so the missing key, the null and the array
  // form must give the same text.
  for (const char* kind : {"session_issue", "session_effort", "session_goal", "session_limit"}) {
    // Maps the kind to the name of its field, with session_limit as the fallback. The kind is
    // wrapped in std::string because comparing two char pointers would compare addresses.
    std::string key = std::string(kind) == "session_issue"    ? "issue"
                      : std::string(kind) == "session_effort" ? "effort"
                      : std::string(kind) == "session_goal"   ? "goal"
                                                              : "wait";
    // For session_issue this gives {"type":"session_issue","issue":null}.
    std::string want = std::string(R"({"type":")") + kind + R"(",")" + key + R"(":null})";
    EXPECT_EQ(payload_text(std::string(R"({"type":")") + kind + R"("})"), want);
    EXPECT_EQ(payload_text(std::string(R"({"type":")") + kind + R"(",")" + key + R"(":null})"), want);
    EXPECT_EQ(payload_text(std::string(R"([")") + kind + R"(",null])"), want);
    // The array form does not forgive a missing field here, though the object form does: the null
    // has to be written.
    EXPECT_NE(payload_error(std::string(R"([")") + kind + R"("])"), "") << kind;
  }
  // Fields with no default, where leaving them out must fail. Being optional is also not the same
  // as accepting null: a command may omit its description, as shown below, but may not set it to
  // null. The paused flag must be a real boolean, so 1 is refused.
  for (const char* missing :
       {R"({"type":"session_title"})", R"({"type":"session_model"})", R"({"type":"session_usage"})",
        R"({"type":"session_usage","usage":null})", R"({"type":"session_commands"})",
        R"({"type":"notice","message":"m"})", R"({"type":"notice","level":"info"})", R"({"type":"agent_stopped"})",
        R"({"type":"agent_message_delivery"})", R"({"type":"reception_changed"})",
        R"({"type":"reception_changed","paused":1})", R"({"type":"session_commands","commands":[{"description":"d"}]})",
        R"({"type":"session_commands","commands":[{"name":"n","description":null}]})"})
    EXPECT_NE(payload_error(missing), "") << missing;
  EXPECT_EQ(payload_text(R"({"type":"session_commands","commands":[]})"),
            R"({"type":"session_commands","commands":[]})");
  // One list may mix commands in object and array form. A missing description becomes an empty
  // string, while a missing argument_hint becomes null.
  EXPECT_EQ(
      payload_text(R"({"type":"session_commands","commands":[{"name":"n"},["m","d"]]})"),
      R"({"type":"session_commands","commands":[{"name":"n","description":"","argument_hint":null},{"name":"m","description":"d","argument_hint":null}]})");
  EXPECT_EQ(payload_text(R"({"type":"notice","level":"debug","message":"m"})"),
            R"({"type":"notice","level":"debug","message":"m"})");
  // A reason is a field of agent_stopped, not of this kind, so it is skipped like any unknown key
  // and not written back.
  EXPECT_EQ(payload_text(R"({"type":"agent_started","reason":"x"})"), R"({"type":"agent_started"})");
  EXPECT_EQ(payload_text(R"(["agent_started"])"), R"({"type":"agent_started"})");
}

TEST(EventPayload, AgentMessage) {
  const std::string peer = R"({"handle":"h","agent_id":"a","title":"t","machine_name":"m"})";
  // Left without its closing brace so that each check can add more fields. It is already in
  // written order and can therefore serve as the start of the expected text too.
  const std::string base =
      R"({"type":"agent_message","from":)" + peer + R"(,"to":)" + peer + R"(,"text":"x","direction":"out")";
  // Missing hops and report take 0 and false, and are written even when they hold those defaults.
  EXPECT_EQ(payload_text(base + "}"), base + R"(,"hops":0,"report":false})");
  // A false human and a null reply_to are dropped when written, so they give the same text as
  // leaving them out.
  EXPECT_EQ(payload_text(base + R"(,"human":false,"reply_to":null})"), base + R"(,"hops":0,"report":false})");
  // The output follows the fixed field order, with reply_to before human, although the input has
  // them the other way round.
  EXPECT_EQ(payload_text(base + R"(,"human":true,"reply_to":"r"})"),
            base + R"(,"hops":0,"report":false,"reply_to":"r","human":true})");
  // 4294967295 is the largest value of 32 bits; the next number up is among the refused ones
  // below. A null for hops is refused there as well, although the key may be absent.
  EXPECT_EQ(payload_text(base + R"(,"hops":4294967295})"), base + R"(,"hops":4294967295,"report":false})");
  for (const char* bad : {R"(,"hops":-1})", R"(,"hops":4294967296})", R"(,"hops":1.5})", R"(,"hops":null})",
                          R"(,"report":null})", R"(,"human":"yes"})", R"(,"direction":"IN"})"})
    EXPECT_NE(payload_error(base + bad), "") << bad;
  // The column is where the payload closes: its 169 bytes plus the 29 of the envelope before it
  // make 198.
  EXPECT_EQ(payload_error(R"({"type":"agent_message","from":)" + peer + R"(,"to":)" + peer + R"(,"text":"x"})"),
            "missing field `direction` at line 1 column 198");
  // A repeated key inside a peer reference fails the whole event.
  std::string dup = R"({"handle":"h","handle":"h2","agent_id":"a","title":"t","machine_name":"m"})";
  EXPECT_EQ(payload_error(R"({"type":"agent_message","from":)" + dup + R"(,"to":)" + peer +
                          R"(,"text":"x","direction":"in"})")
                .substr(0, 24),
            "duplicate field `handle`");
  // Positional form: the defaulted trailing fields may be left off.
  EXPECT_EQ(payload_text(R"(["agent_message",)" + peer + "," + peer + R"(,"x","out"])"),
            base + R"(,"hops":0,"report":false})");
}
