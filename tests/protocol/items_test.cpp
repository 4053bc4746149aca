/*
 * Checks how item payloads, content blocks and item deltas are written to JSON and read back.
 * Payload text goes through stored_item, which wraps it in an event line and so uses the buffered
 * reader of the event log, while the tree helpers read the same shapes from a parsed JSON tree.
 * The two readers differ on numeric tags and repeated keys, so a case belongs to the path it was
 * written for. The tests share all_blocks, whose order matches the block kinds' variant indexes.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "protocol/events.hpp"
#include "protocol/items.hpp"

using namespace qz::protocol;
using items::ContentBlock;
using items::ItemPayload;

namespace {

// One block of each of the six kinds, in the order of their variant indexes. The position test
// asserts that blocks[i].index() equals i and later fetches the image at 1 and the chat reference
// at 5, so a new or moved kind must be placed here at its own index. The empty text and the
// message count 4294967295, the largest u32, are edge values that have to survive writing and
// reading.
std::vector<ContentBlock> all_blocks() {
  return {ContentBlock::Text{""},
          ContentBlock::Image{"image/png", "iVBO"},
          ContentBlock::FileReference{"/w", "src/a.cpp"},
          ContentBlock::IssueReference{issues::IssueProvider::linear, "L-1", "u", "t", "body", 12},
          ContentBlock::SlackReference{"u", "#c", "t", "msgs", 4294967295u, 13},
          ContentBlock::ChatReference{"m/s", "s", "t", "codex", "mac", "text", 14}};
}

// Reads an item payload the way the event log does: nested in an item_completed event (buffered content).
qz::Result<ItemPayload> stored_item(std::string_view payload) {
  // The payload is spliced in as raw text, without quoting or escaping, so callers must pass one
  // complete JSON value. The first closing brace ends the event's payload object and the second
  // ends the line's outer object. Text that is valid JSON but a wrong item therefore fails in the
  // item reader, not in the wrapper.
  auto r = events::Event::parse_line(
      std::string(R"({"seq":1,"at_ms":1,"payload":{"type":"item_completed","item_id":"i","payload":)") +
      std::string(payload) + "}}");
  if (!r) return std::move(r).error();
  // The line holds a single event, so the first element is the one wanted. std::get throws if that
  // event is not an ItemCompleted, which makes a changed wrapper fail loudly.
  return std::get<events::ItemCompleted>(r->at(0).payload).payload;
}

// Turns success into an empty string. As the expected messages below are not empty, a payload that
// is accepted by mistake shows up as a mismatch instead of reading an error that does not exist.
std::string stored_error(std::string_view payload) {
  auto r = stored_item(payload);
  return r.ok() ? std::string() : r.error().message();
}

}  // namespace

// Sends each sample through the direct round trip, the tree writer, the event reader and a copy,
// then pins the exact text of a few samples, because a round trip alone would not notice a renamed
// key that reader and writer share.
TEST(Items, EveryKindRoundTrips) {
  items::ToolPresentation pres;
  pres.path = "a.txt";
  pres.failed = true;
  // The exact-text checks below pick samples by index (0, 4, 6 and 8), so new samples belong at
  // the end. Optional fields appear both set and unset. The smallest i32 is spelled -2147483647 -
  // 1 because the literal 2147483648 does not fit an int before the minus is applied.
  std::vector<ItemPayload> all = {
      items::UserMessage{all_blocks()},
      items::AgentMessage{{}},
      items::Reasoning{"sum", std::nullopt},
      items::Reasoning{"sum", "detail"},
      items::CommandExec{"ls", "/w", "out", std::nullopt},
      items::CommandExec{"ls", "", "", -2147483647 - 1},
      items::FileChange{"a", {}, items::UnifiedDiff{"@@", true}, false},
      items::FileChange{"a", {"a", "b"}, items::UnifiedDiff{"", false}, true},
      items::ToolCall{"Read", *qz::json::parse(R"({"z":1,"a":[null,{"y":2,"b":3}]})"), "", items::ToolKind::read, pres},
      items::ToolCall{"x", qz::json::Value(), "o", items::ToolKind::other, std::nullopt},
      items::WebSearch{"q", {{"t", "u"}}},
      items::TodoList{{{"a", true}, {"b", false}}},
      items::Plan{{{"s", "pending"}}},
      items::ErrorItem{"boom", true},
  };
  for (const auto& p : all) {
    std::string text = qzt::round_trip(p);
    // The tree form and the directly written text must be byte for byte the same, key order
    // included.
    EXPECT_EQ(qz::json::dump(p.to_value()), text);
    auto stored = stored_item(text);
    // Must stop the test on failure, since the next check dereferences the result.
    ASSERT_TRUE(stored.ok()) << text << stored.error().message();
    EXPECT_EQ(*stored, p) << text;
    ItemPayload copy = p;
    EXPECT_EQ(copy, p);
  }
  // An unset exit code is written as null; the key is not left out.
  EXPECT_EQ(qz::json::to_text(all[4]),
            R"({"type":"command_exec","command":"ls","cwd":"/w","output":"out","exit":null})");
  // Tool input keeps the key order it was parsed with: z stays before a, and y before b in the
  // nested object. Inside the presentation, unset fields are written as null.
  EXPECT_EQ(
      qz::json::to_text(all[8]),
      R"({"type":"tool_call","name":"Read","input":{"z":1,"a":[null,{"y":2,"b":3}]},"output":"","kind":"read",)"
      R"("presentation":{"path":"a.txt","query":null,"url":null,"command":null,"task_label":null,"agent_type":null,"prompt":null,"failed":true}})");
  EXPECT_EQ(
      qz::json::to_text(all[6]),
      R"({"type":"file_change","path":"a","paths":[],"diff":{"unified":"@@","synthetic_hunks":true},"applied":false})");
  EXPECT_EQ(qz::json::to_text(ItemPayload(items::UserMessage{{ContentBlock::Text{""}}})),
            R"({"type":"user_message","content":[{"type":"text","text":""}]})");
  EXPECT_EQ(
      qz::json::to_text(all[0]),
      R"({"type":"user_message","content":[{"type":"text","text":""},{"type":"image","media_type":"image/png","base64":"iVBO"},)"
      R"({"type":"file_reference","workspace_path":"/w","path":"src/a.cpp"},)"
      R"({"type":"issue_reference","provider":"linear","key":"L-1","url":"u","title":"t","text":"body","fetched_at_ms":12},)"
      R"({"type":"slack_reference","url":"u","channel":"#c","title":"t","text":"msgs","message_count":4294967295,"fetched_at_ms":13},)"
      R"({"type":"chat_reference","handle":"m/s","session_id":"s","title":"t","agent_id":"codex","machine_name":"mac","text":"text","fetched_at_ms":14}]})");
}

// First come inputs that are accepted although they are incomplete, reordered or carry extra keys;
// the table then holds inputs that must be refused, with the start of their messages.
TEST(Items, Reading) {
  EXPECT_EQ(*stored_item(R"({"type":"user_message"})"), ItemPayload(items::UserMessage{}));
  // The tag may follow other keys, so the reader cannot depend on seeing it first. The text key is
  // not a field of an agent message and is ignored.
  EXPECT_EQ(*stored_item(R"({"text":"x","type":"agent_message"})"), ItemPayload(items::AgentMessage{}));
  EXPECT_EQ(*stored_item(R"({"type":"todo_list"})"), ItemPayload(items::TodoList{}));
  // Only the path and the diff's unified text are needed here: paths becomes empty,
  // synthetic_hunks and applied become false, and the unknown key inside the diff is skipped.
  EXPECT_EQ(*stored_item(R"({"type":"file_change","path":"p","diff":{"unified":"u","future":1}})"),
            ItemPayload(items::FileChange{"p", {}, {"u", false}, false}));
  EXPECT_EQ(*stored_item(R"({"type":"command_exec","command":"c","cwd":"","output":"","exit":-2147483648})"),
            ItemPayload(items::CommandExec{"c", "", "", -2147483647 - 1}));
  // A null input counts as present and yields a null value, whereas leaving the key out is an
  // error in the table below. The kind is given here as an object with one key, which is read like
  // the plain name "exec".
  EXPECT_EQ(*stored_item(R"({"type":"tool_call","name":"n","input":null,"output":"","kind":{"exec":{}}})"),
            ItemPayload(items::ToolCall{"n", qz::json::Value(), "", items::ToolKind::exec, std::nullopt}));
  // Array form: the leading number selects the kind by position, counting from 0 (user_message,
  // agent_message, reasoning, command_exec), and the fields follow in their written order.
  // Reordering the kinds would change what such stored items mean.
  EXPECT_EQ(*stored_item(R"([3,"c","/w","o",1])"), ItemPayload(items::CommandExec{"c", "/w", "o", 1}));
  struct Case {
    const char* payload;
    const char* error_start;
  };
  // Missing and null are different failures, names are case-sensitive, and numbers are not
  // coerced: 1.0 is refused for an i32 despite being whole, and 2147483648 is one past the largest
  // i32.
  for (auto c : std::initializer_list<Case>{
           {"{}", "missing field `type`"},
           {"null", "invalid type: null, expected internally tagged enum ItemPayload"},
           {R"({"type":"file_change","path":"p"})", "missing field `diff`"},
           {R"({"type":"file_change","path":"p","diff":null})", "invalid type: null, expected struct UnifiedDiff"},
           {R"({"type":"file_change","path":"p","diff":{"unified":null}})", "invalid type: null, expected a string"},
           {R"({"type":"file_change","path":"p","diff":{"unified":"u","synthetic_hunks":1}})",
            "invalid type: integer `1`, expected a boolean"},
           {R"({"type":"command_exec","command":"c","cwd":"","output":"","exit":2147483648})",
            "invalid value: integer `2147483648`, expected i32"},
           {R"({"type":"command_exec","command":"c","cwd":"","output":"","exit":1.0})",
            "invalid type: floating point `1.0`, expected i32"},
           {R"({"type":"command_exec","command":"c","cwd":null,"output":""})", "invalid type: null, expected a string"},
           {R"({"type":"tool_call","name":"n","output":"","kind":"read"})", "missing field `input`"},
           {R"({"type":"tool_call","name":"n","input":1,"output":"","kind":"Read"})", "unknown variant `Read`"},
           {R"({"type":"tool_call","name":"n","input":1,"output":"","kind":null})", "invalid type: null"},
           {R"({"type":"User_message"})",
            "unknown variant `User_message`, expected one of `user_message`, `agent_message`, `reasoning`"},
           {R"({"Type":"user_message"})", "missing field `type`"},
           {R"({"type":"reasoning","summary":"a","summary":"b"})", "duplicate field `summary`"},
           {R"({"type":"todo_list","items":[{"done":true}]})", "missing field `text`"},
           {R"({"type":"todo_list","items":[{"text":"t","done":null}]})", "invalid type: null, expected a boolean"},
           {R"({"type":"plan","steps":[{"text":"t"}]})", "missing field `status`"},
           {R"({"type":"plan","steps":[{}]})", "missing field `text`"},
           {R"({"type":"file_change","path":"p","paths":["a",null],"diff":{"unified":""}})",
            "invalid type: null, expected a string"},
           {R"({"type":"web_search","query":"q","results":[{"title":"t"}]})", "missing field `url`"},
           {R"({"type":"user_message","content":[{"type":6,"text":"x"}]})",
            "invalid value: integer `6`, expected variant index 0 <= i < 6"},
           {R"({"type":"user_message","content":[{"type":"text","text":"a","text":"b"}]})", "duplicate field `text`"},
           {R"({"type":"user_message","content":null})", "invalid type: null, expected a sequence"},
       }) {
    std::string e = stored_error(c.payload);
    // Compares only the start, so text after the expected prefix does not matter. substr shortens
    // the count when the message is shorter than the prefix, so an empty message simply compares
    // unequal.
    EXPECT_EQ(e.substr(0, std::string(c.error_start).size()), c.error_start) << c.payload << " -> " << e;
  }
}

TEST(ContentBlocks, TreeAndStoredPathsDiffer) {
  using Blocks = std::vector<ContentBlock>;
  // A numeric tag: accepted from a stored item, refused from RPC parameters.
  auto stored = stored_item(R"({"type":"user_message","content":[{"type":0,"text":"hi"}]})");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(std::get<items::UserMessage>(*stored).content.at(0), ContentBlock(ContentBlock::Text{"hi"}));
  EXPECT_EQ(qzt::tree_error<Blocks>(R"([{"type":0,"text":"hi"}])"),
            "invalid type: integer `0`, expected variant identifier");
  // Even an index beyond the six kinds gets the identifier message, not a range error: the tree
  // reader refuses the number before looking at its value.
  EXPECT_EQ(qzt::tree_error<Blocks>(R"([{"type":7}])"), "invalid type: integer `7`, expected variant identifier");
  // A repeated key: the tree keeps the last value, the stored text fails.
  EXPECT_EQ(qzt::tree_ok<Blocks>(R"([{"type":"text","text":"a","text":"b"}])").at(0),
            ContentBlock(ContentBlock::Text{"b"}));
  EXPECT_EQ(qzt::tree_error<Blocks>(R"({"type":"text"})"), "invalid type: map, expected a sequence");
  // Unlike the table in the Reading test, the error here is compared in full.
  struct Case {
    const char* block;
    const char* error;
  };
  // In the array form the reported length leaves out the tag: ["image","x"] counts as 1 and
  // ["text","a","b"] as 2. Floating-point input is echoed in normalized form, so 1e3 appears as
  // 1000.0.
  for (
      auto c : std::initializer_list<Case>{
          {R"({"type":"text"})", "missing field `text`"},
          {R"({"text":"x"})", "missing field `type`"},
          {R"({"type":"Text","text":"x"})", "unknown variant `Text`, expected one of `text`, `image`, "
                                            "`file_reference`, `issue_reference`, `slack_reference`, `chat_reference`"},
          {R"({"type":"image","media_type":null,"base64":""})", "invalid type: null, expected a string"},
          {R"({"type":"slack_reference","url":"u","channel":"c","title":"t","text":"x","message_count":4294967296,"fetched_at_ms":1})",
           "invalid value: integer `4294967296`, expected u32"},
          {R"({"type":"slack_reference","url":"u","channel":"c","title":"t","text":"x","message_count":1e3,"fetched_at_ms":1})",
           "invalid type: floating point `1000.0`, expected u32"},
          {R"({"type":"slack_reference","url":"u","channel":"c","title":"t","text":"x","message_count":"3","fetched_at_ms":1})",
           "invalid type: string \"3\", expected u32"},
          {R"({"type":"chat_reference","handle":"h","session_id":"s","title":"t","agent_id":"a","machine_name":"m","text":"x"})",
           "missing field `fetched_at_ms`"},
          {R"({"type":"issue_reference","provider":"GitHub","key":"k","url":"u","title":"t","text":"x","fetched_at_ms":1})",
           "unknown variant `GitHub`, expected `github` or `linear`"},
          {R"(["image","x"])", "invalid length 1, expected struct variant ContentBlock::Image with 2 elements"},
          {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
          {R"([])", "missing field `type`"},
          {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
      }) {
    EXPECT_EQ(qzt::tree_error<ContentBlock>(c.block), c.error) << c.block;
  }
  EXPECT_EQ(qzt::tree_ok<ContentBlock>(R"({"path":"p","text":"x","type":"text"})"),
            ContentBlock(ContentBlock::Text{"x"}));
  EXPECT_EQ(qzt::tree_ok<ContentBlock>(R"(["image","a","b"])"), ContentBlock(ContentBlock::Image{"a", "b"}));
  EXPECT_EQ(qzt::tree_ok<ContentBlock>(R"({"type":"image","media_type":"","base64":"","extra":[1]})"),
            ContentBlock(ContentBlock::Image{"", ""}));
}

// Stored items may name a block's kind by its position, in the object and the array form; a copy of a block
// is its own.
TEST(ContentBlocks, EveryKindReadsFromItsPositionAndCopiesAreItsOwn) {
  const std::vector<ContentBlock> blocks = all_blocks();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string named = qz::json::to_text(blocks[i]);
    SCOPED_TRACE(named);
    // Ties the list position to the variant index; without this match the numeric tags built below
    // would name a different kind.
    ASSERT_EQ(blocks[i].index(), i);
    qz::json::Value object = *qz::json::parse(named);
    // Builds the array form from the named one: the index first, then the field values in the
    // order they were written. For the image block this gives [1,"image/png","iVBO"].
    qz::json::Value array = qz::json::Value::array({i});
    for (auto& [key, value] : object.items())
      if (key != "type") array.push_back(value);
    // Assigning to the existing key replaces only its value, so the object form differs from the
    // named text in the tag alone.
    object["type"] = i;
    for (const auto& form : {object, array}) {
      auto stored = stored_item(R"({"type":"user_message","content":[)" + qz::json::dump(form) + "]}");
      ASSERT_TRUE(stored.ok()) << qz::json::dump(form) << " " << stored.error().message();
      const auto& read = std::get<items::UserMessage>(*stored).content;
      ASSERT_EQ(read.size(), 1u);
      EXPECT_EQ(read[0], blocks[i]);
      // Written again, the block carries its name, whichever way it was read.
      EXPECT_EQ(qz::json::to_text(read[0]), named);
    }
  }
  std::vector<ContentBlock> copy = blocks;
  EXPECT_EQ(copy, blocks);
  // Changes two blocks in the copy, one by appending and one by clearing, then checks the
  // originals; shared storage between copies would show up in either.
  copy[5].get_if<items::ChatReferenceBlock>()->text += "!";
  copy[1].get_if<items::ImageBlock>()->base64.clear();
  EXPECT_NE(copy, blocks);
  EXPECT_EQ(blocks[5].get_if<items::ChatReferenceBlock>()->text, "text");
  EXPECT_EQ(blocks[1].get_if<items::ImageBlock>()->base64, "iVBO");
  // Asking for the wrong kind returns a null pointer, so callers must test the result before using
  // it.
  EXPECT_EQ(copy[0].get_if<items::ImageBlock>(), nullptr);
  EXPECT_TRUE(copy[2].holds<items::FileReferenceBlock>());
  EXPECT_FALSE(copy[2].holds<items::TextBlock>());
}

// A delta has two forms with the same single field, so only the tag tells output from text. The
// checks cover empty text, an escaped quote, keys in another order and refused input.
TEST(ItemDelta, Forms) {
  EXPECT_EQ(qzt::round_trip(items::ItemDelta(items::ItemDelta::Output{""})), R"({"type":"output","text":""})");
  EXPECT_EQ(qzt::round_trip(items::ItemDelta(items::ItemDelta::Text{"a\"b"})), R"({"type":"text","text":"a\"b"})");
  EXPECT_EQ(qzt::read_ok<items::ItemDelta>(R"({"text":"x","type":"text","junk":{}})"),
            items::ItemDelta(items::TextDelta{"x"}));
  // Searches within the message instead of comparing it whole, so its other content is left open.
  EXPECT_NE(qzt::read_error<items::ItemDelta>(R"({"type":"output","output":"x"})").find("missing field `text`"),
            std::string::npos);
  EXPECT_NE(qzt::read_error<items::ItemDelta>(R"({"type":"Output","text":"x"})")
                .find("unknown variant `Output`, expected `text` or `output`"),
            std::string::npos);
  // For null text and a repeated key only the failure itself is checked, not its wording.
  EXPECT_NE(qzt::read_error<items::ItemDelta>(R"({"type":"text","text":null})"), "");
  EXPECT_NE(qzt::read_error<items::ItemDelta>(R"({"type":"text","text":"a","text":"b"})"), "");
}
