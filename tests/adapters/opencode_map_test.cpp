// OpenCode's JSON to the daemon's records and back: parts to items, patches, requests to approvals,
// decisions to replies, prompt blocks to parts, tokens to usage.

#include <gtest/gtest.h>

#include "adapters/agents/opencode/map.hpp"
#include "support/json/json.hpp"

namespace qz::adapters::agents::opencode::map {
namespace {

namespace ap = protocol::approvals;
namespace it = protocol::items;

// For texts in this file that are known to parse: the value is taken without checking for an
// error.
json::Value js(std::string_view text) { return json::parse(text).value(); }

// Gives a missing item a printable form, so a failed check can show what came out.
std::string item_text(const std::optional<it::ItemPayload>& p) { return p ? json::to_text(*p) : "none"; }

// Each part is checked twice, for the item it becomes and for whether it is finished. The two are
// separate: a running tool has an item but is not finished, and a step-start has no item at all.
TEST(OpencodeMap, PartsToItems) {
  struct Case {
    std::string part;
    // The role decides whether text becomes an item: a user's text part gives none, while the same
    // part from the assistant or the system is an agent message. A user's file part does give an
    // item.
    std::string role;
    // For bash the item is a command: on an error the error text replaces the output, so "boom"
    // wins over "x", and the exit code is 1. A completed call that reports no code has a null
    // exit, and a missing folder is an empty string.
    std::string item;  // its JSON, or "none"
    // Text and reasoning are finished once their time has an "end" key, even a null one. Tools are
    // finished at the status completed or error, and not when the status is missing. File and
    // retry parts are finished from the start.
    bool terminal;
  };
  // File tools become file changes. An edit takes the diff from its metadata, and a new file's
  // diff is built from its content: "x\ny\n" gives the hunk header "@@ -0,0 +1,2 @@" and two added
  // lines. A patch still running has an empty diff and is not applied. For a task the state's
  // title comes before the input's description, so the label is "Look" and not "d".
  std::vector<Case> cases = {
      {R"({"type":"text","text":"hi"})", "user", "none", false},
      {R"({"type":"text","text":"hi","time":{"start":1}})", "assistant",
       R"({"type":"agent_message","content":[{"type":"text","text":"hi"}]})", false},
      {R"({"type":"text","text":"hi","time":{"end":null}})", "system",
       R"({"type":"agent_message","content":[{"type":"text","text":"hi"}]})", true},
      {R"({"type":"reasoning","time":{"end":5}})", "assistant", R"({"type":"reasoning","summary":"","detail":null})",
       true},
      {R"({"type":"tool","tool":"bash","state":{"status":"error","input":{"command":"ls","cwd":"/w"},"error":"boom","output":"x"}})",
       "assistant", R"({"type":"command_exec","command":"ls","cwd":"/w","output":"boom","exit":1})", true},
      {R"({"type":"tool","tool":"bash","state":{"status":"completed","input":{"command":"ls"},"output":"a\n"}})",
       "assistant", R"({"type":"command_exec","command":"ls","cwd":"","output":"a\n","exit":null})", true},
      {R"({"type":"tool","tool":"read","state":{"status":"running","input":{"filePath":"/a"}}})", "assistant",
       R"({"type":"tool_call","name":"read","input":{"filePath":"/a"},"output":"","kind":"read","presentation":null})",
       false},
      {R"({"type":"tool","tool":"glob","state":{"status":"pending"}})", "assistant",
       R"({"type":"tool_call","name":"glob","input":null,"output":"","kind":"search","presentation":null})", false},
      {R"({"type":"tool","tool":"webfetch","state":{"status":"completed","output":"page"}})", "assistant",
       R"({"type":"tool_call","name":"webfetch","input":null,"output":"page","kind":"fetch","presentation":null})",
       true},
      {R"({"type":"tool","tool":"quillory_send","state":{}})", "assistant",
       R"({"type":"tool_call","name":"quillory_send","input":null,"output":"","kind":"mcp","presentation":null})",
       false},
      {R"({"type":"tool","tool":"todowrite"})", "assistant",
       R"({"type":"tool_call","name":"todowrite","input":null,"output":"","kind":"other","presentation":null})", false},
      {R"({"type":"tool","tool":"task","state":{"status":"running","title":"Look","input":{"description":"d","subagent_type":"general","prompt":"p"}}})",
       "assistant",
       R"({"type":"tool_call","name":"task","input":{"description":"d","subagent_type":"general","prompt":"p"},"output":"","kind":"task","presentation":{"path":null,"query":null,"url":null,"command":null,"task_label":"Look","agent_type":"general","prompt":"p"}})",
       false},
      {R"({"type":"tool","tool":"edit","state":{"status":"completed","input":{"filePath":"/w/a.txt"},"metadata":{"diff":"Index: /w/a.txt\n===\n--- /w/a.txt\n+++ /w/a.txt\n@@ -1 +1 @@\n-a\n+b\n"}}})",
       "assistant",
       R"({"type":"file_change","path":"/w/a.txt","paths":["/w/a.txt"],"diff":{"unified":"--- a//w/a.txt\n+++ b//w/a.txt\n@@ -1 +1 @@\n-a\n+b\n","synthetic_hunks":false},"applied":true})",
       true},
      {R"({"type":"tool","tool":"write","state":{"status":"completed","input":{"filePath":"/w/n.txt","content":"x\ny\n"},"metadata":{"exists":false}}})",
       "assistant",
       R"({"type":"file_change","path":"/w/n.txt","paths":["/w/n.txt"],"diff":{"unified":"--- a/w/n.txt\n+++ b/w/n.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n","synthetic_hunks":false},"applied":true})",
       true},
      {R"({"type":"tool","tool":"apply_patch","state":{"status":"running","input":{"path":"p"}}})", "assistant",
       R"({"type":"file_change","path":"p","paths":["p"],"diff":{"unified":"","synthetic_hunks":false},"applied":false})",
       false},
      {R"({"type":"file","filename":"a.png","url":"data:x"})", "user",
       R"({"type":"tool_call","name":"file","input":{"filename":"a.png","mime":null},"output":"data:x","kind":"read","presentation":null})",
       true},
      {R"({"type":"retry"})", "assistant",
       R"j({"type":"error","message":"Provider request failed (retrying)","recoverable":true})j", true},
      {R"({"type":"retry","error":{"data":{"message":"overloaded"}}})", "assistant",
       R"j({"type":"error","message":"overloaded (retrying)","recoverable":true})j", true},
      {R"({"type":"step-start"})", "assistant", "none", false},
      {R"({"text":"no type"})", "assistant", "none", false},
      {R"([1])", "assistant", "none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    auto part = js(c.part);
    auto item = part_to_item_payload(part, c.role);
    // The expected JSON is parsed and dumped again, so its spacing in the table is free, but the
    // fields must still come in the same order.
    if (c.item == "none") EXPECT_FALSE(item) << item_text(item);
    else EXPECT_EQ(item_text(item), json::dump(js(c.item)));
    // Asked without the role, and also for parts that give no item, such as one without a type or
    // one that is not an object.
    EXPECT_EQ(part_is_terminal(part), c.terminal);
  }
}

TEST(OpencodeMap, PatchHeadersTakeTheGitForm) {
  // The Index line and the row of equals signs before the headers are dropped, the tab after the
  // path is cut, and "f" gains its b/ while "a/f" is not prefixed twice. Once a hunk has begun,
  // lines that look the same are file content and must stay.
  EXPECT_EQ(normalize_patch("Index: f\n=====\n--- a/f\t\n+++ f\n@@ -1 +1 @@\nIndex: kept\n====\n"),
            "--- a/f\n+++ b/f\n@@ -1 +1 @@\nIndex: kept\n====\n");
  // A leading a/ or b/ and trailing blanks are cut, so "b/x  " gives "x". The bare name "a" has no
  // slash and is kept.
  EXPECT_EQ(header_path("b/x  "), "x");
  EXPECT_EQ(header_path("a"), "a");
  EXPECT_EQ(normalize_patch(""), "");
}

// The permission's name picks the subject: bash gives a command, edit and patch give a file write,
// and the other names shown give a tool with the metadata as its input.
TEST(OpencodeMap, PermissionRequestsBecomeApprovals) {
  struct Case {
    std::string props;
    std::string subject;
  };
  // The command line stays one argv element and is not split at spaces. The path is read from
  // "filepath", "filePath" or "path", and a missing diff becomes an empty one. A request with no
  // permission name still gives an approval, with an empty name and a null input.
  std::vector<Case> cases = {
      {R"({"id":"per_1","permission":"bash","metadata":{"command":"rm -rf x","cwd":"/w"}})",
       R"({"type":"command","argv":["rm -rf x"],"cwd":"/w"})"},
      // What the server sends: no folder for a command (it runs in the session's), "filepath" for an edit.
      {R"({"id":"per_6","permission":"bash","metadata":{"command":"ls"}})",
       R"({"type":"command","argv":["ls"],"cwd":"/proj"})"},
      {R"({"id":"per_7","permission":"edit","metadata":{"filepath":"/proj/a.txt","diff":"d"}})",
       R"({"type":"file_write","path":"/proj/a.txt","diff":{"unified":"d","synthetic_hunks":false}})"},
      {R"({"id":"per_2","permission":"edit","metadata":{"filePath":"/w/a","diff":"d"}})",
       R"({"type":"file_write","path":"/w/a","diff":{"unified":"d","synthetic_hunks":false}})"},
      {R"({"id":"per_3","permission":"patch","metadata":{"path":"/w/b"}})",
       R"({"type":"file_write","path":"/w/b","diff":{"unified":"","synthetic_hunks":false}})"},
      {R"({"id":"per_4","permission":"webfetch","metadata":{"url":"u"}})",
       R"({"type":"tool","name":"webfetch","input":{"url":"u"}})"},
      {R"({"id":"per_5"})", R"({"type":"tool","name":"","input":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props);
    // The last argument is the session's folder, used when the metadata names none: per_6 gets
    // /proj while per_1 keeps its own /w.
    auto r = permission_asked_to_request(js(c.props), "s-1", "t-1", "a-1", "/proj");
    EXPECT_EQ(json::to_text(r.subject), json::dump(js(c.subject)));
    // The approval carries the id passed in, not the server's "per_" id, which stays reachable
    // through the extras.
    EXPECT_EQ(r.id, "a-1");
    EXPECT_EQ(r.session, "s-1");
    EXPECT_EQ(r.turn, "t-1");
    EXPECT_EQ(r.extras, js(c.props));
  }
}

TEST(OpencodeMap, QuestionRequestsBecomeInteractions) {
  // The options hold a full one, one with an empty description and one without a label, to show
  // what is kept of each.
  auto one = question_asked_to_request(
      js(R"({"id":"que_1","questions":[{"header":"Pick","question":"Which?","options":[{"label":"A","description":"first"},{"label":"B","description":""},{"nolabel":1}],"multiple":true}]})"),
      "s-1", "", "a-2");
  const auto& ir = std::get<ap::InteractionSubject>(one.subject).request;
  // With a single question its header serves as the title of the whole request.
  EXPECT_EQ(ir.title, "Pick");
  ASSERT_EQ(ir.questions.size(), 1u);
  // The id is the question's position as text, and answers are later looked up by it.
  EXPECT_EQ(ir.questions[0].id, "0");
  EXPECT_EQ(ir.questions[0].prompt, "Which?");
  // Three options went in, and the one without a label is left out because there would be nothing
  // to select it by.
  ASSERT_EQ(ir.questions[0].options.size(), 2u);
  EXPECT_EQ(ir.questions[0].options[0].description, "first");
  // An empty description counts as none.
  EXPECT_EQ(ir.questions[0].options[1].description, std::nullopt);
  EXPECT_TRUE(ir.questions[0].multiple);
  // The request says nothing about free text, so this is on by default.
  EXPECT_TRUE(ir.questions[0].allow_custom);
  auto titles = [](std::string props) {
    auto r = question_asked_to_request(json::parse(props).value(), "s", "", "a");
    return std::get<ap::InteractionSubject>(r.subject).request.title;
  };
  // Without a usable header the title falls back on the count: exactly one question gives
  // "Question", while two, or no list at all, give "Questions". An empty header is treated like a
  // missing one.
  EXPECT_EQ(titles(R"({"questions":[{"question":"q"}]})"), "Question");
  EXPECT_EQ(titles(R"({"questions":[{"header":""}]})"), "Question");
  EXPECT_EQ(titles(R"({"questions":[{},{}]})"), "Questions");
  EXPECT_EQ(titles(R"({})"), "Questions");
}

// Decisions are narrowed to the three replies once, always and reject, so some distinctions do not
// survive the mapping.
TEST(OpencodeMap, DecisionsBecomeReplies) {
  using R = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(permission_reply(ap::Allow{ap::OnceScope{}, std::nullopt}), (R{"once", std::nullopt}));
  // Session and persistent scope both become "always", so the reply alone no longer tells them
  // apart.
  EXPECT_EQ(permission_reply(ap::Allow{ap::SessionScope{}, std::nullopt}), (R{"always", std::nullopt}));
  EXPECT_EQ(permission_reply(ap::Allow{ap::PersistScope{}, std::nullopt}), (R{"always", std::nullopt}));
  EXPECT_EQ(permission_reply(ap::Deny{"no"}), (R{"reject", "no"}));
  EXPECT_EQ(permission_reply(ap::Deny{std::nullopt}), (R{"reject", std::nullopt}));
  // Cancelling the turn looks the same as a denial without a reason. Anything more that a cancel
  // needs cannot come from this reply.
  EXPECT_EQ(permission_reply(ap::CancelTurn{}), (R{"reject", std::nullopt}));

  // Two questions, only the second answered: an empty list, then the selection and the untrimmed text.
  auto ask = question_asked_to_request(
      js(R"({"id":"q","questions":[{"question":"one","options":[{"label":"X"}]},{"question":"two","options":[{"label":"A"}],"multiple":true}]})"),
      "s", "", "a");
  // The reply is built against the request's questions, not just the answers, because the server
  // matches answers by position and a skipped question must keep its place.
  const auto& ir = std::get<ap::InteractionSubject>(ask.subject).request;
  // The key "1" is the second question's id. There is no entry for "0", which is how an unanswered
  // question looks.
  ap::ApprovalDecision decision =
      ap::Allow{ap::OnceScope{}, js(R"({"answers":{"1":{"selected":["A"],"text":" note "}}})")};
  auto body = question_reply(ir, decision);
  ASSERT_TRUE(body.ok()) << body.error().to_string();
  EXPECT_EQ(json::dump(body.value()), R"({"answers":[[],["A"," note "]]})");
}

// An image travels inside the part as a data URL. A file reference becomes text: "@" and the path
// joined to its root with one slash, so "/w/" and "b" give "@/w/b", while an absolute path such as
// "/etc/x" ignores the root.
TEST(OpencodeMap, PromptBlocksBecomeParts) {
  struct Case {
    it::ContentBlock block;
    std::string part;
  };
  std::vector<Case> cases = {
      {it::TextBlock{"hi"}, R"({"type":"text","text":"hi"})"},
      {it::ImageBlock{"image/png", "AAAA"}, R"({"type":"file","mime":"image/png","url":"data:image/png;base64,AAAA"})"},
      {it::FileReferenceBlock{"/w", "src/a.rs"}, R"({"type":"text","text":"@/w/src/a.rs"})"},
      {it::FileReferenceBlock{"/w/", "b"}, R"({"type":"text","text":"@/w/b"})"},
      {it::FileReferenceBlock{"/w", "/etc/x"}, R"({"type":"text","text":"@/etc/x"})"},
  };
  // The dumped text is compared directly, so the order of the fields counts as well.
  for (const auto& c : cases) EXPECT_EQ(json::dump(content_block_to_part(c.block)), c.part);
}

TEST(OpencodeMap, TokensBecomeTurnUsage) {
  // Null means that no usage was reported, which is kept apart from a usage of zero.
  EXPECT_EQ(map_token_usage(json::Value(), "p/m"), std::nullopt);
  auto u = map_token_usage(js(R"({"input":10,"output":5,"cache":{"read":3,"write":7}})"), "p/m");
  ASSERT_TRUE(u);
  // The cache's read count becomes cached_input. Its write count of 7 appears nowhere and is not
  // added to the input, which stays 10.
  EXPECT_EQ(json::to_text(*u), R"({"input":10,"output":5,"cached_input":3,"model":"p/m"})");
  // A fraction or a negative number is read as 0, and the rest of the record is still made.
  auto odd = map_token_usage(js(R"({"input":1.5,"output":-2})"), std::nullopt);
  EXPECT_EQ(json::to_text(*odd), R"({"input":0,"output":0,"cached_input":0,"model":null})");
  // A value that is not an object gives a record of zeros, unlike null, which gives none.
  EXPECT_EQ(json::to_text(*map_token_usage(js("7"), std::nullopt)),
            R"({"input":0,"output":0,"cached_input":0,"model":null})");
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::map
