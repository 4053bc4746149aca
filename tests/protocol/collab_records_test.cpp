// The collaboration records: receipts, messages and history pages, chat statuses, chat pages, agent rows,
// identities, wait events, settings and links, and the calls and answers exchanged with linked machines.

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "protocol/collab.hpp"
#include "protocol/collab_answers.hpp"
#include "protocol/collab_link.hpp"
#include "protocol/events.hpp"
#include "protocol/params/collab.hpp"
#include "support/text.hpp"

using namespace qz::protocol;
using namespace qz::protocol::collab;
using qzt::read_error;
using qzt::round_trip;
using qzt::tree_error;

namespace {

const std::string kPeerA = R"({"handle":"m-1/s-1","agent_id":"codex","title":"A","machine_name":"mac"})";
const std::string kPeerB = R"({"handle":"m-2/s-2","agent_id":"acp","title":"B","machine_name":"box"})";
// Built from the two peers above, so it has to stay below them: namespace-scope strings in one
// source file are initialised in the order they are declared, and an earlier use would read a
// string that isn't constructed yet.
const std::string kEnvelope = R"({"message_id":"msg-1","from":)" + kPeerA + R"(,"to":)" + kPeerB +
                              R"(,"text":"hi","reply_to":null,"human":false,"sent_at_ms":5})";
const std::string kReceipt =
    R"({"message_id":"msg-1","request_id":"r-1","to":"m-2/s-2","state":"queued","waiting":"turn","reason":null})";
// A status with just its nine required members. Later tests edit this text by searching it for
// `2,` and `running`, and by cutting off its final brace, so a new value that held either of those
// earlier in the line would move the edit to the wrong place.
const std::string kNine =
    R"({"handle":"m-1/s-1","session_id":"s-1","agent_id":"codex","title":"T","machine":"m-1","machine_name":"mac","state":"running","pending_approvals":2,"archived":false})";
// The same status written whole: the nine members above plus nine more at their defaults.
// `transcript` and `messages` are absent because they are written only when set. The first nine
// values must stay equal to those of `kNine`, since tests expect one to be written as the other.
const std::string kStatus =
    R"({"handle":"m-1/s-1","session_id":"s-1","agent_id":"codex","title":"T","machine":"m-1","machine_name":"mac","state":"running","pending_approvals":2,"archived":false,)"
    R"("last_message":null,"branch":null,"workspace_path":null,"parent":null,"participant":"chat",)"
    R"("ops":{"read":false,"message":false,"control":false},"reception_paused":false,"collab_tools":false,"last_activity_ms":null})";

// Reads `text` as a tree, writes it back and compares with `want` (the text itself when empty).
template <class T>
void golden(const std::string& text, std::string want = "") {
  T v = qzt::tree_ok<T>(text);
  // Leaving `want` out suits text that is already compact, in declared order and complete. Shorter
  // input needs its full written form passed in, as the nine-member status near the end does.
  EXPECT_EQ(round_trip(v), want.empty() ? text : want);
}

}  // namespace

// Each text here is in its full written form, with nulls and defaults spelled out, so reading it
// and writing it back must give the same bytes.
TEST(CollabRecords, GoldenLines) {
  golden<CollabReceipt>(kReceipt);
  golden<CollabEnvelope>(kEnvelope);
  golden<CollabHistoryItem>(R"({"id":"msg-1","speaker":"peer","message":)" + kEnvelope +
                            R"(,"text":"hi","at_ms":5,"truncated":false})");
  golden<CollabHistoryPage>(
      R"({"items":[{"id":"e4","speaker":"user","message":null,"text":"go","at_ms":1,"truncated":true}],"next_cursor":"e4","truncated":true,"scope":"conversation"})");
  golden<CollabOps>(R"({"read":true,"message":false,"control":true})");
  golden<CollabStatus>(kStatus);
  golden<CollabUnreachable>(R"({"machine":"m-2","machine_name":"box","reason":"didn't answer in time"})");
  golden<CollabChatsPage>(
      R"({"self":null,"chats":[)" + kStatus +
      R"(],"next_cursor":"MTAKYQ","partial":true,"unreachable":[{"machine":"m-2","machine_name":"box","reason":"x"}]})");
  golden<CollabAgent>(
      R"({"agent_id":"codex","display_name":"Codex","installed":true,"authed":false,"collab":true,"machine":"m-1","machine_name":"mac","local":true,"can_receive_work":false,"unavailable_reason":"sign in first"})");
  golden<CollabAgents>(R"({"agents":[],"unreachable":[]})");
  golden<CollabSettings>(
      R"({"enabled":true,"max_children":8,"default_workspace":"shared","external":"ask","global_access":true})");

  // Seven values are given but eight members are written: `contract` comes out as 2 without being
  // passed. This record and the link below are checked in the writing direction only.
  CollabIdentity who{"m-1/s-1", "s-1", "codex", "T", true, "m-1", "mac"};
  EXPECT_EQ(
      qz::json::to_text(who),
      R"({"handle":"m-1/s-1","session_id":"s-1","agent_id":"codex","title":"T","is_child":true,"machine":"m-1","machine_name":"mac","contract":2})");
  // The two flags are positional, so `false, true` means not reachable but scoped.
  EXPECT_EQ(qz::json::to_text(CollabLink{"m-2", "box", false, true}),
            R"({"machine":"m-2","machine_name":"box","reachable":false,"scoped":true})");
}

TEST(CollabRecords, EveryWaitEventKindIsWritten) {
  auto envelope = qzt::tree_ok<CollabEnvelope>(kEnvelope);
  auto receipt = qzt::tree_ok<CollabReceipt>(kReceipt);
  // Pairs each event with its text. `kind` comes first and names the alternative, and the payload
  // sits under a key of its own: `message`, `receipt`, or `status` beside the handle and change.
  // The activity row also shows what `minimal_status` fills in: empty names, state `idle` and
  // participant `chat`.
  const std::vector<std::pair<CollabEvent, std::string>> golden = {
      {MessageEvent{"m:msg-1", envelope}, R"({"kind":"message","id":"m:msg-1","message":)" + kEnvelope + "}"},
      {DeliveryEvent{"d:msg-1:2", receipt}, R"({"kind":"delivery","id":"d:msg-1:2","receipt":)" + kReceipt + "}"},
      {ActivityEvent{"a:m-9/s-9", "m-9/s-9", ActivityChange::contact_lost, minimal_status("m-9/s-9", "s-9", "m-9")},
       R"({"kind":"activity","id":"a:m-9/s-9","handle":"m-9/s-9","change":"contact_lost","status":{"handle":"m-9/s-9","session_id":"s-9","agent_id":"","title":"","machine":"m-9","machine_name":"","state":"idle","pending_approvals":0,"archived":false,"last_message":null,"branch":null,"workspace_path":null,"parent":null,"participant":"chat","ops":{"read":false,"message":false,"control":false},"reception_paused":false,"collab_tools":false,"last_activity_ms":null}})"},
  };
  // Ties the table to the variant: with three alternatives there must be three rows, so adding an
  // event kind without a row here fails before the texts are compared.
  ASSERT_EQ(golden.size(), std::variant_size_v<CollabEvent::variant>);
  for (const auto& [event, text] : golden) {
    // There are two ways to write a record, straight to text and through a tree that is then
    // dumped. Both must give the same bytes, because calls to linked machines are sent using the
    // second.
    EXPECT_EQ(qz::json::to_text(event), text);
    EXPECT_EQ(qz::json::dump(qz::json::to_tree(event)), text);
  }
  std::vector<std::string> changes;
  // These names are part of the written form, so renaming an enumerator's text changes what
  // readers receive. Both lists are kept by hand in the same order, and a new change has to be
  // added to each.
  for (auto c : {ActivityChange::snapshot, ActivityChange::turn_started, ActivityChange::turn_ended,
                 ActivityChange::turn_failed, ActivityChange::interrupted, ActivityChange::approval_required,
                 ActivityChange::archived, ActivityChange::contact_lost, ActivityChange::state})
    changes.emplace_back(qz::json::enum_name(c));
  EXPECT_EQ(changes, (std::vector<std::string>{"snapshot", "turn_started", "turn_ended", "turn_failed", "interrupted",
                                               "approval_required", "archived", "contact_lost", "state"}));
}

TEST(CollabRecords, ReceiptReading) {
  // One value reached from four spellings below: optional members absent, `waiting` given as null,
  // the state as a single-key map beside an unknown `hops`, and an array that stops after the four
  // required fields.
  CollabReceipt bare{"m", "r", "h", DeliveryState::queued, std::nullopt, std::nullopt};
  EXPECT_EQ(qzt::tree_ok<CollabReceipt>(R"({"message_id":"m","request_id":"r","to":"h","state":"queued"})"), bare);
  EXPECT_EQ(
      qzt::tree_ok<CollabReceipt>(R"({"message_id":"m","request_id":"r","to":"h","state":"queued","waiting":null})"),
      bare);
  EXPECT_EQ(
      qzt::tree_ok<CollabReceipt>(R"({"message_id":"m","request_id":"r","to":"h","state":{"queued":null},"hops":3})"),
      bare);
  EXPECT_EQ(qzt::tree_ok<CollabReceipt>(R"(["m","r","h","queued"])"), bare);
  // Each row holds a reader, its input and the whole error expected, where an empty error means
  // the input reads. Missing fields are reported in declared order, so `{"to":"h"}` complains of
  // `message_id`. A tree error has no position, while a text error does: column 30 is the closing
  // quote of the second `message_id` key. Too many array elements are reported by length here, not
  // as trailing characters.
  qzt::run_read_cases({
      {tree_error<CollabReceipt>, R"({"message_id":"m","request_id":"r","to":"h","state":"Queued"})",
       "unknown variant `Queued`, expected one of `queued`, `submitting`, `delivered`, `uncertain`, `failed`"},
      {tree_error<CollabReceipt>, R"({"message_id":"m","request_id":"r","to":"h","state":"failed","waiting":"later"})",
       "unknown variant `later`, expected one of `turn`, `approval`, `paused`, `pull`, `offline`"},
      {tree_error<CollabReceipt>, R"({"message_id":"m","request_id":"r","to":"h","state":{"queued":1}})",
       "invalid type: integer `1`, expected unit"},
      {tree_error<CollabReceipt>,
       R"({"message_id":"m","request_id":"r","to":"h","state":{"queued":null,"failed":null}})",
       "invalid value: map, expected map with a single key"},
      {tree_error<CollabReceipt>, R"({"message_id":"m","request_id":"r","to":"h","state":3})",
       "invalid type: integer `3`, expected string or map"},
      {tree_error<CollabReceipt>, R"({"message_id":"m","request_id":"r","state":"queued"})", "missing field `to`"},
      {tree_error<CollabReceipt>, R"({"to":"h"})", "missing field `message_id`"},
      {tree_error<CollabReceipt>, R"({"message_id":7,"request_id":"r","to":"h","state":"queued"})",
       "invalid type: integer `7`, expected a string"},
      {tree_error<CollabReceipt>, R"(["m","r","h"])",
       "invalid length 3, expected struct CollabReceipt with 6 elements"},
      {tree_error<CollabReceipt>, R"(["m","r","h","queued",null,null,1])",
       "invalid length 7, expected fewer elements in array"},
      {read_error<CollabReceipt>, R"({"message_id":"m","message_id":"m"})",
       "duplicate field `message_id` at line 1 column 30"},
  });
}

TEST(CollabRecords, MessagesItemsAndPagesReading) {
  // `human` and `reply_to` may be left out and read as false and unset. The unknown `extra` is
  // skipped, whatever its value holds.
  auto env = qzt::tree_ok<CollabEnvelope>(R"({"message_id":"x","from":)" + kPeerA + R"(,"to":)" + kPeerB +
                                          R"(,"text":"t","sent_at_ms":1,"extra":[1]})");
  EXPECT_FALSE(env.human);
  EXPECT_FALSE(env.reply_to);
  // The speaker is a plain string, not an enum, so `system` reads without being on a list of known
  // speakers.
  auto item = qzt::tree_ok<CollabHistoryItem>(R"({"id":"e1","speaker":"system","text":"t","at_ms":1})");
  EXPECT_EQ(item.speaker, "system");
  EXPECT_FALSE(item.truncated);
  // `truncated` may be left out of an item but not out of a page, where its absence is an error in
  // the table below. A page without `next_cursor` is written back with a null one.
  auto page = qzt::tree_ok<CollabHistoryPage>(R"({"items":[],"truncated":false,"scope":"conversation"})");
  EXPECT_EQ(round_trip(page), R"({"items":[],"next_cursor":null,"truncated":false,"scope":"conversation"})");
  // Values are read as they are met, so in `{"from":{}}` the peer's missing `handle` is reported
  // before anyone notices that `message_id` is missing too. A null `truncated` fails although an
  // absent one is fine, since the default stands in for absence only.
  qzt::run_read_cases({
      {tree_error<CollabEnvelope>, R"({"message_id":"x","from":)" + kPeerA + R"(,"to":)" + kPeerB + R"(,"text":"t"})",
       "missing field `sent_at_ms`"},
      {tree_error<CollabEnvelope>, R"({"from":{}})", "missing field `handle`"},
      {tree_error<CollabEnvelope>, "{}", "missing field `message_id`"},
      {tree_error<CollabHistoryItem>, R"({"id":"e1","speaker":"user","text":"t"})", "missing field `at_ms`"},
      {tree_error<CollabHistoryItem>, R"({"id":"e1","speaker":"user","text":"t","at_ms":1,"truncated":null})",
       "invalid type: null, expected a boolean"},
      {tree_error<CollabHistoryPage>, R"({"items":[],"scope":"conversation"})", "missing field `truncated`"},
      {tree_error<CollabHistoryPage>, R"({"items":[{"id":"e1"}],"truncated":false,"scope":"c"})",
       "missing field `speaker`"},
      {tree_error<CollabHistoryPage>, R"({"truncated":false})", "missing field `items`"},
      {read_error<CollabHistoryItem>, R"({"id":"e1","id":"e2"})", "duplicate field `id` at line 1 column 15"},
  });
}

TEST(CollabRecords, StatusWrittenAndRead) {
  // Reads the short form, then checks the defaults one by one before comparing the whole written
  // text, so a changed default is named by its own line.
  auto nine = qzt::tree_ok<CollabStatus>(kNine);
  EXPECT_EQ(nine.participant, "chat");
  EXPECT_EQ(nine.ops, CollabOps{});
  EXPECT_FALSE(nine.reception_paused);
  EXPECT_FALSE(nine.collab_tools);
  // Nine required members and nine defaulted ones. The two that are written only when set are not
  // counted.
  EXPECT_EQ(qzt::keys_of(nine).size(), 18u);
  EXPECT_EQ(round_trip(nine), kStatus);
  // The array form may stop after the ninth element, because the fields after it have defaults.
  // This works only while the required fields come first in declared order.
  EXPECT_EQ(qzt::tree_ok<CollabStatus>(R"(["m-1/s-1","s-1","codex","T","m-1","mac","running",2,false])"), nine);
  // `minimal_status` must equal a status read from nine members with blank names, idle state and
  // nothing pending. The two ways of making a bare status therefore can't drift apart.
  EXPECT_EQ(
      minimal_status("m-9/s-9", "s-9", "m-9"),
      qzt::tree_ok<CollabStatus>(
          R"({"handle":"m-9/s-9","session_id":"s-9","agent_id":"","title":"","machine":"m-9","machine_name":"","state":"idle","pending_approvals":0,"archived":false})"));

  // Starts from the short status and sets the members left out or null so far, to show where
  // `transcript` and `messages` land in the written order.
  CollabStatus full = nine;
  full.transcript = std::string(kExternalTranscript);
  full.messages = CollabHistoryPage{{}, std::nullopt, false, "quillory_messages"};
  full.participant = kParticipantExternal;
  full.parent = session::ParentRef{"m", "mn", "s-0", "a", "p"};
  full.last_activity_ms = 9;
  // Holds the length of the fixed transcript text, so an edit to its wording that changes its size
  // is noticed here.
  EXPECT_EQ(kExternalTranscript.size(), 89u);
  // Twenty keys, the 18 from before and the two optional ones: `transcript` goes between `parent`
  // and `participant`, and `messages` comes last. The order is compared as well as the names.
  EXPECT_EQ(qzt::keys_of(full), (std::vector<std::string>{"handle",
                                                          "session_id",
                                                          "agent_id",
                                                          "title",
                                                          "machine",
                                                          "machine_name",
                                                          "state",
                                                          "pending_approvals",
                                                          "archived",
                                                          "last_message",
                                                          "branch",
                                                          "workspace_path",
                                                          "parent",
                                                          "transcript",
                                                          "participant",
                                                          "ops",
                                                          "reception_paused",
                                                          "collab_tools",
                                                          "last_activity_ms",
                                                          "messages"}));
  round_trip(full);

  // Drops the closing brace of the short status, adds one member and closes it again. The member
  // must not be one of the nine already there, or the key would appear twice.
  auto with = [&](const std::string& member) { return kNine.substr(0, kNine.size() - 1) + "," + member + "}"; };
  // A key this reader doesn't know is skipped, even with a nested value, so a peer that sends more
  // members can still be read.
  EXPECT_FALSE(qzt::tree_ok<CollabStatus>(with(R"("last_message":null,"newer_peer_key":{"a":[1]})")).last_message);
  // This is 2^64 - 1, the largest value an unsigned 64-bit field can hold, and it must come
  // through without rounding.
  EXPECT_EQ(qzt::tree_ok<CollabStatus>(with(R"("last_activity_ms":18446744073709551615)")).last_activity_ms,
            18446744073709551615ull);
  // The `replace` rows edit a copy, as the constant can't be changed. The first `2,` is the
  // pending count, and replacing one character keeps the comma. 4294967296 is 2^32, one more than
  // a u32 holds. An array of 8 lacks the required `archived`, and one of 21 is one longer than the
  // 20 fields. Rows with an empty error show input that must read, such as `ops` given as a full
  // array of three.
  qzt::run_read_cases({
      {tree_error<CollabStatus>, with(R"("participant":null)"), "invalid type: null, expected a string"},
      {tree_error<CollabStatus>, std::string(kNine).replace(kNine.find("2,"), 1, "-1"),
       "invalid value: integer `-1`, expected u32"},
      {tree_error<CollabStatus>, std::string(kNine).replace(kNine.find("2,"), 1, "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {tree_error<CollabStatus>, with(R"("last_activity_ms":-5)"), "invalid value: integer `-5`, expected u64"},
      {tree_error<CollabStatus>, std::string(kNine).replace(kNine.find("running"), 7, "waiting"),
       "unknown variant `waiting`, expected one of `idle`, `running`, `requires_action`"},
      {tree_error<CollabStatus>, std::string(kNine).replace(kNine.find("running"), 7, "requires_action"), ""},
      {tree_error<CollabStatus>, with(R"("ops":{"read":true,"message":true})"), "missing field `control`"},
      {tree_error<CollabStatus>, with(R"("ops":[true,true])"),
       "invalid length 2, expected struct CollabOps with 3 elements"},
      {tree_error<CollabStatus>, with(R"("ops":[true,true,false])"), ""},
      {tree_error<CollabStatus>, R"({"session_id":"s"})", "missing field `handle`"},
      {tree_error<CollabStatus>,
       R"({"handle":"h","session_id":"s","agent_id":"a","title":"t","machine":"m","machine_name":"n","state":"idle","pending_approvals":0})",
       "missing field `archived`"},
      {tree_error<CollabStatus>, R"(["m-1/s-1","s-1","codex","T","m-1","mac","running",2])",
       "invalid length 8, expected struct CollabStatus with 20 elements"},
      {tree_error<CollabStatus>,
       R"(["h","s","a","t","m","n","idle",0,false,null,null,null,null,null,"chat",[false,false,false],false,false,null,null,1])",
       "invalid length 21, expected fewer elements in array"},
      {tree_error<CollabStatus>, "true", "invalid type: boolean `true`, expected struct CollabStatus"},
      {read_error<CollabStatus>, R"({"handle":"h","handle":"h"})", "duplicate field `handle` at line 1 column 22"},
      {tree_error<CollabStatus>,
       with(R"("messages":{"items":[{"id":"e1","speaker":"user","text":"t"}],"truncated":false,"scope":"c"})"),
       "missing field `at_ms`"},
  });
}

TEST(CollabRecords, ChatPagesAndAgentRowsReading) {
  // `partial` has to be stated, while `self`, `next_cursor` and `unreachable` may be absent. They
  // are written back as null, null and an empty list.
  auto page = qzt::tree_ok<CollabChatsPage>(R"({"chats":[],"partial":false})");
  EXPECT_FALSE(page.self);
  EXPECT_TRUE(page.unreachable.empty());
  EXPECT_EQ(round_trip(page), R"({"self":null,"chats":[],"next_cursor":null,"partial":false,"unreachable":[]})");
  auto agent = qzt::tree_ok<CollabAgent>(
      R"({"agent_id":"a","display_name":"A","installed":true,"authed":true,"collab":false,"machine":"m","machine_name":"n","local":false})");
  // A row that doesn't mention `can_receive_work` counts as unable to receive it, and no reason is
  // made up for that.
  EXPECT_FALSE(agent.can_receive_work);
  EXPECT_FALSE(agent.unavailable_reason);
  // Errors inside nested rows come out as they are, without naming the list they were found in. An
  // absent `unreachable` is an empty list, but a null one is refused.
  qzt::run_read_cases({
      {tree_error<CollabChatsPage>, R"({"chats":[]})", "missing field `partial`"},
      {tree_error<CollabChatsPage>, R"({"partial":true})", "missing field `chats`"},
      {tree_error<CollabChatsPage>, R"({"chats":[],"partial":true,"unreachable":[{"machine":"m","reason":"r"}]})",
       "missing field `machine_name`"},
      {tree_error<CollabChatsPage>, R"({"chats":[{"handle":"h"}],"partial":false})", "missing field `session_id`"},
      {tree_error<CollabChatsPage>, R"({"chats":[],"partial":false,"unreachable":null})",
       "invalid type: null, expected a sequence"},
      {tree_error<CollabAgent>,
       R"({"agent_id":"a","display_name":"A","installed":true,"authed":true,"collab":false,"machine":"m","machine_name":"n"})",
       "missing field `local`"},
      {tree_error<CollabAgents>, R"({"agents":[{"agent_id":"a"}]})", "missing field `display_name`"},
      {tree_error<CollabAgents>, R"({"agents":[],"unreachable":[]})", ""},
  });
}

TEST(CollabRecords, ChatsCursor) {
  // The cursor is a number, a newline and a text, encoded as URL-safe base64 without padding. The
  // hand-built cursors below show the same layout. The literal is pinned so that a change of
  // encoding can't go unnoticed by tests that merely write and read back.
  EXPECT_EQ(chats_cursor({10, "a"}), "MTAKYQ");
  EXPECT_EQ(read_chats_cursor("MTAKYQ"), (ChatsCursor{10, "a"}));
  // The largest 64-bit number, with a text that itself contains a newline. The read must split at
  // the first newline and leave the second in the text, or the round trip would lose part of it.
  ChatsCursor odd{18446744073709551615ull, "line\nwith/slashes+and?"};
  EXPECT_EQ(read_chats_cursor(chats_cursor(odd)), odd);
  // None of the characters that differ in the URL alphabet, and no padding, may appear in a
  // written cursor.
  EXPECT_EQ(chats_cursor(odd).find_first_of("+/="), std::string::npos);
  // Reading is strict about the encoding as well: padding is refused although the same cursor
  // without it reads, and so is a stray `$`.
  for (const char* bad : {"", "MTAKYQ==", "YQ", "Cg", "LTEKYQ", "MTAKYQ$"}) EXPECT_FALSE(read_chats_cursor(bad)) << bad;
  // A "+" before the number reads; a lone "+", a "+-" and bytes that are not UTF-8 do not.
  auto b64 = [](std::string_view s) { return qz::text::base64_encode(s, qz::text::B64::url_nopad); };
  EXPECT_EQ(read_chats_cursor(b64("+5\nh")), (ChatsCursor{5, "h"}));
  for (const char* bad : {"+\nh", "+-5\nh", "5\n\xFF", "\xC3\n"}) EXPECT_FALSE(read_chats_cursor(b64(bad))) << bad;
  EXPECT_EQ(kForeignChatsCursor, "`cursor` isn't one `chats_list` returned");
}

TEST(CollabRecords, SettingsReadingAndNormalising) {
  auto three = qzt::tree_ok<CollabSettings>(R"({"enabled":false,"max_children":3,"default_workspace":"worktree"})");
  // The last two values are defaults: `external` reads as `ask` and `global_access` as false when
  // they are absent.
  EXPECT_EQ(three, (CollabSettings{false, 3, "worktree", "ask", false}));
  EXPECT_EQ(qzt::tree_ok<CollabSettings>(R"([false,3,"worktree"])"), three);
  // A u32 takes integers only, so 2.0 is refused even though it is a whole number. An array needs
  // at least the three required elements and may have at most five. An unknown member such as
  // `what` is skipped.
  qzt::run_read_cases({
      {tree_error<CollabSettings>, R"({"enabled":true,"max_children":-1,"default_workspace":"shared"})",
       "invalid value: integer `-1`, expected u32"},
      {tree_error<CollabSettings>, R"({"enabled":true,"max_children":2.0,"default_workspace":"shared"})",
       "invalid type: floating point `2.0`, expected u32"},
      {tree_error<CollabSettings>, R"({"max_children":1,"default_workspace":"shared"})", "missing field `enabled`"},
      {tree_error<CollabSettings>, R"({"enabled":true,"default_workspace":"shared"})", "missing field `max_children`"},
      {tree_error<CollabSettings>, R"({"enabled":true,"max_children":1})", "missing field `default_workspace`"},
      {tree_error<CollabSettings>, R"([true,1])", "invalid length 2, expected struct CollabSettings with 5 elements"},
      {tree_error<CollabSettings>, R"([true,1,"shared","ask",true,1])",
       "invalid length 6, expected fewer elements in array"},
      {tree_error<CollabSettings>, R"({"enabled":true,"max_children":1,"default_workspace":"shared","what":1})", ""},
      {read_error<CollabSettings>, R"({"enabled":true,"enabled":true})",
       "duplicate field `enabled` at line 1 column 25"},
  });
  // Values out of range are moved into it, not rejected: 0 children becomes 1, and 40 on the next
  // line becomes 16. Unknown words fall back, and case matters, so `Worktree` becomes `shared` and
  // `none` becomes `ask`.
  EXPECT_EQ(normalized({true, 0, "Worktree", "none", true}), (CollabSettings{true, 1, "shared", "ask", true}));
  EXPECT_EQ(normalized({false, 40, "worktree", "off", false}), (CollabSettings{false, 16, "worktree", "off", false}));
  // `auto` is kept, as `off` and `ask` are above, so it isn't one of the words that fall back.
  EXPECT_EQ(normalized({false, 7, "shared", "auto", false}).external, "auto");
  // The built-in settings have global access on, whereas settings read without that member have it
  // off. The two must not be merged into one set of defaults.
  EXPECT_EQ(builtin_settings(), (CollabSettings{true, 8, "shared", "ask", true}));
}

TEST(CollabHistory, EntriesCapAndPages) {
  events::AgentMessage m;
  m.from = qzt::tree_ok<events::PeerRef>(kPeerA);
  m.to = qzt::tree_ok<events::PeerRef>(kPeerB);
  m.text = "  \n  ";
  // Text that is blank after trimming makes no entry at all, so callers have to check the result
  // before using it. The same goes for an empty spoken text.
  EXPECT_FALSE(peer_entry(1, 1, m));
  EXPECT_FALSE(spoken_entry(1, 1, "user", ""));

  // 10000 bytes whose byte 8192 would split a two-byte character: the cut backs off to 8191.
  m.text = " " + std::string(8191, 'a') + "é" + std::string(1807, 'b') + " ";
  m.message_id = "msg-7";
  m.human = true;
  auto peer = peer_entry(42, 900, m);
  ASSERT_TRUE(peer);
  // A peer entry takes its id from the message when there is one. The time passed in, 900, becomes
  // the nested message's `sent_at_ms`, and that message carries the shortened text too, so the
  // full text isn't reachable through it.
  EXPECT_EQ(peer->id, "msg-7");
  EXPECT_EQ(peer->speaker, "peer");
  EXPECT_TRUE(peer->truncated);
  EXPECT_EQ(peer->text, std::string(8191, 'a'));
  ASSERT_TRUE(peer->message);
  EXPECT_EQ(peer->message->text, peer->text);
  EXPECT_EQ(peer->message->sent_at_ms, 900u);
  EXPECT_TRUE(peer->message->human);
  m.message_id.reset();
  // Without a message id the entry falls back to `e` and its sequence number, the same form spoken
  // entries use.
  EXPECT_EQ(peer_entry(43, 1, m)->id, "e43");

  // The cap is inclusive: 8192 bytes stay whole, and 8193 are marked as truncated.
  auto user = spoken_entry(7, 70, "user", std::string(8192, 'x'));
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->truncated);
  EXPECT_EQ(user->id, "e7");
  EXPECT_TRUE(spoken_entry(8, 80, "agent", std::string(8193, 'x'))->truncated);

  // Five entries, pages of two walked back by their cursors.
  std::vector<LoggedEntry> entries;
  // Sequence numbers with gaps, oldest first, each with a time of ten times its number. Paging
  // must go by the numbers themselves, not by position in the list.
  for (std::uint64_t seq : {3, 5, 8, 9, 12}) entries.push_back({seq, *spoken_entry(seq, seq * 10, "user", "t")});
  // Without a cursor the page holds the newest two, 9 and 12, still oldest first. The cursor is
  // the id of the oldest entry shown, and the next page takes what lies strictly before it.
  auto first = conversation_page(entries, std::nullopt, 2);
  EXPECT_EQ(
      round_trip(first),
      R"({"items":[{"id":"e9","speaker":"user","message":null,"text":"t","at_ms":90,"truncated":false},)"
      R"({"id":"e12","speaker":"user","message":null,"text":"t","at_ms":120,"truncated":false}],"next_cursor":"e9","truncated":true,"scope":"conversation"})");
  // Before 9 come 5 and 8, so the cursor becomes `e5`. Before 5 there is just 3, which makes a
  // short last page with no cursor.
  auto second = conversation_page(entries, read_conversation_cursor(*first.next_cursor), 2);
  EXPECT_EQ(second.next_cursor, "e5");
  EXPECT_EQ(second.items.front().id, "e5");
  auto last = conversation_page(entries, read_conversation_cursor(*second.next_cursor), 2);
  ASSERT_EQ(last.items.size(), 1u);
  EXPECT_EQ(last.items.front().id, "e3");
  EXPECT_FALSE(last.truncated);
  EXPECT_FALSE(last.next_cursor);
  // With five entries and a limit of five nothing older is left, so no cursor is given. A cursor
  // therefore promises at least one more entry.
  EXPECT_FALSE(conversation_page(entries, std::nullopt, 5).next_cursor);
  // The whole of the text after `e` has to be a number that fits in 64 bits: trailing letters,
  // spaces and minus signs are refused. A single leading plus is accepted, as the next check
  // shows.
  for (const char* bad : {"", "e", "x5", "e-1", "e1a", "e99999999999999999999", "e+", "e++5", "e+-5", "e 5"})
    EXPECT_FALSE(read_conversation_cursor(bad)) << bad;
  EXPECT_EQ(read_conversation_cursor("e+5"), 5u);
  EXPECT_EQ(read_messages_cursor("x+5.a"), (MessagesCursor{5, "a"}));

  // An outside participant's page: one entry per id, ordered by time then id.
  auto msg = [](std::string id, std::uint64_t at) {
    CollabHistoryItem i;
    i.id = std::move(id);
    i.speaker = "peer";
    i.text = "t";
    i.at_ms = at;
    return i;
  };
  // The id `a` appears twice, at 10 and 11, and `b` and `c` share the time 20. After removing the
  // repeat the order is a, b, c, d.
  std::vector<CollabHistoryItem> gathered = {msg("b", 20), msg("a", 10), msg("c", 20), msg("a", 11), msg("d", 30)};
  auto newest = messages_page(gathered, std::nullopt, 2);
  EXPECT_EQ(newest.scope, "quillory_messages");
  ASSERT_EQ(newest.items.size(), 2u);
  EXPECT_EQ(newest.items[0].id, "c");
  // This cursor holds both time and id. A time alone couldn't say that `c` has been shown and `b`,
  // at the same 20, has not, so one of them would be lost or repeated on the next page.
  EXPECT_EQ(newest.next_cursor, "x20.c");
  auto older = messages_page(gathered, read_messages_cursor(*newest.next_cursor), 2);
  ASSERT_EQ(older.items.size(), 2u);
  EXPECT_EQ(older.items[0].id, "a");
  // Of the two copies of `a`, the one at time 10 is kept. With `b` it fills the page, and as
  // nothing is older, no cursor follows.
  EXPECT_EQ(older.items[0].at_ms, 10u);
  EXPECT_EQ(older.items[1].id, "b");
  EXPECT_FALSE(older.next_cursor);
  // The split is at the first dot after the number, so an id may contain dots of its own.
  EXPECT_EQ(read_messages_cursor("x5.id.with.dots"), (MessagesCursor{5, "id.with.dots"}));
  for (const char* bad : {"x", "x.id", "e5.a", "x5", "xa.b"}) EXPECT_FALSE(read_messages_cursor(bad)) << bad;
}

// The calls forwarded to a linked machine as the text the other daemon reads with its own method's
// parameters, and the answers it sends back as read here and written again unchanged.
TEST(CollabRecords, LinkCallsAndAnswersKeepTheirBytes) {
  const events::PeerRef via{"m-1/s-1", "codex", "A", "mac"};
  // `via` has two shapes: most calls name the sender as a peer with a handle, while a dispatch
  // names it as a parent with separate machine and session ids. The receiving parameters differ to
  // match, so the two can't be exchanged.
  const session::ParentRef parent{"m-1", "mac", "s-1", "codex", "A"};
  const std::string kParent =
      R"({"machine":"m-1","machine_name":"mac","session_id":"s-1","agent_id":"codex","title":"A"})";
  // Writes through a tree and dumps it, unlike the rows that call `to_text` directly.
  const auto sent = [](const auto& call) { return qz::json::dump(qz::json::to_tree(call)); };

  struct Forwarded {
    std::string written;
    std::string want;
    std::string (*read_there)(std::string_view);  // the receiving method's reader: "" when it reads
  };
  // Further checks pick rows 1, 3, 11 and 12 by index, so new rows should go at the end. Unset
  // members are treated differently by record: a read leaves out `view`, `limit` and `cursor`,
  // while dispatches and chat listings write them as null. The contract 1 send has no message id,
  // request id, `human` or `reply_to`, but writes `report`.
  const std::vector<Forwarded> calls = {
      {qz::json::to_text(ForwardedRead{"m-2/s-2", via, true, std::nullopt, std::nullopt, std::nullopt}),
       R"({"handle":"m-2/s-2","via":)" + kPeerA + R"(,"transcript":true})", qzt::read_error<params::CollabReadParams>},
      {qz::json::to_text(ForwardedRead{"m-2/s-2", via, false, "messages", 500, "e7"}),
       R"({"handle":"m-2/s-2","via":)" + kPeerA + R"(,"transcript":false,"view":"messages","limit":500,"cursor":"e7"})",
       qzt::read_error<params::CollabReadParams>},
      {qz::json::to_text(ForwardedCancel{"m-2/s-2", via}), R"({"handle":"m-2/s-2","via":)" + kPeerA + "}",
       qzt::read_error<params::CollabCancelParams>},
      {qz::json::to_text(ForwardedDispatch{parent, "codex", "go", "/w", std::nullopt, std::nullopt, "T", "ask", true,
                                           "r-1", "m-1/s-0"}),
       R"({"via":)" + kParent +
           R"(,"agent_id":"codex","prompt":"go","folder":"/w","workspace":null,"model":null,"title":"T","approval_mode":"ask","read_only":true,"request_id":"r-1","authority":"m-1/s-0"})",
       qzt::read_error<params::CollabDispatchParams>},
      {qz::json::to_text(ForwardedDispatch{parent, "acp", "go", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           "", std::nullopt, std::nullopt, "m-1/s-1"}),
       R"({"via":)" + kParent +
           R"(,"agent_id":"acp","prompt":"go","folder":null,"workspace":null,"model":null,"title":null,"approval_mode":"","read_only":null,"request_id":null,"authority":"m-1/s-1"})",
       qzt::read_error<params::CollabDispatchParams>},
      // The rest as the link sends them: the tree of the record, dumped.
      {sent(ForwardedStatusRead{"m-2/s-2", via}), R"({"handle":"m-2/s-2","via":)" + kPeerA + "}",
       qzt::read_error<params::CollabReadParams>},
      {sent(ForwardedChats{via, true, std::nullopt, std::nullopt, 20, std::nullopt, false}),
       R"({"via":)" + kPeerA +
           R"(,"local_only":true,"query":null,"agent":null,"limit":20,"cursor":null,"include_archived":false})",
       qzt::read_error<params::CollabChatsParams>},
      {sent(ForwardedChats{via, true, "fix", "codex", 100, "MTAKYQ", true}),
       R"({"via":)" + kPeerA +
           R"(,"local_only":true,"query":"fix","agent":"codex","limit":100,"cursor":"MTAKYQ","include_archived":true})",
       qzt::read_error<params::CollabChatsParams>},
      {sent(ForwardedAgents{}), R"({"local_only":true})", qzt::read_error<params::CollabAgentsParams>},
      {sent(params::CollabChildrenOfParams{"m-1/s-1"}), R"({"parent_handle":"m-1/s-1"})",
       qzt::read_error<params::CollabChildrenOfParams>},
      {sent(ForwardedSend{via, "m-2/s-2", "hi", 4, "msg-1", "r-1", true, std::nullopt}),
       R"({"via":)" + kPeerA +
           R"(,"to":"m-2/s-2","text":"hi","hops":4,"message_id":"msg-1","request_id":"r-1","human":true,"reply_to":null})",
       qzt::read_error<params::CollabSendParams>},
      {sent(ForwardedSend{via, "m-2/s-2", "hi", 1, "msg-2", "msg-2", false, "msg-1"}),
       R"({"via":)" + kPeerA +
           R"(,"to":"m-2/s-2","text":"hi","hops":1,"message_id":"msg-2","request_id":"msg-2","human":false,"reply_to":"msg-1"})",
       qzt::read_error<params::CollabSendParams>},
      {sent(ForwardedSendContract1{via, "m-2/s-2", "hi", 1}),
       R"({"via":)" + kPeerA + R"(,"to":"m-2/s-2","text":"hi","hops":1,"report":false})",
       qzt::read_error<params::CollabSendParams>},
      {sent(params::CollabDeliveryUpdateParams{qzt::tree_ok<CollabReceipt>(kReceipt), via}),
       R"({"receipt":)" + kReceipt + R"(,"via":)" + kPeerA + "}", qzt::read_error<params::CollabDeliveryUpdateParams>},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(c.written, c.want);
    // Matching text isn't enough: the receiving method's own reader must accept it too, so a field
    // renamed on one side alone fails here.
    EXPECT_EQ(c.read_there(c.written), "") << c.written;
  }
  // What the other side reads is what was sent.
  auto read = qzt::read_ok<params::CollabReadParams>(calls[1].written);
  EXPECT_EQ(read.via, via);
  EXPECT_EQ(read.limit, 500u);
  auto dispatched = qzt::read_ok<params::CollabDispatchParams>(calls[3].written);
  EXPECT_EQ(dispatched.via, parent);
  // `read_only` is written as null when unset, so this compares with true and not just for being
  // present.
  EXPECT_EQ(dispatched.read_only, true);
  EXPECT_EQ(dispatched.authority, "m-1/s-0");
  auto offered = qzt::read_ok<params::CollabSendParams>(calls[11].written);
  EXPECT_EQ(offered.via, via);
  EXPECT_EQ(offered.hops, 1u);
  EXPECT_EQ(offered.message_id, "msg-2");
  EXPECT_EQ(offered.reply_to, "msg-1");
  // This call doesn't write `report`, so false here is the reader's default.
  EXPECT_FALSE(offered.report);
  // The older form of the send reads with the same parameters but leaves the message id unset, so
  // code handling these parameters can't assume that there is one.
  EXPECT_FALSE(qzt::read_ok<params::CollabSendParams>(calls[12].written).message_id);

  // The request id is written as null when there is none, and both forms must come back unchanged.
  golden<CollabDispatched>(R"({"handle":"m-1/s-1","status":)" + kStatus + R"(,"request_id":"r-1"})");
  golden<CollabDispatched>(R"({"handle":"m-1/s-1","status":)" + kStatus + R"(,"request_id":null})");
  golden<CollabChildren>(R"({"children":[)" + kStatus + "]}");
  golden<CollabChildren>(R"({"children":[]})");
  golden<CollabCancelled>(R"({"handle":"m-1/s-1","state":"interrupted"})");
  golden<CollabCancelled>(R"({"handle":"m-1/s-1","state":"already_idle"})");
  // A status as a linked machine answers it, with only its nine required members, is written out whole.
  golden<CollabDispatched>(R"({"handle":"m-1/s-1","status":)" + kNine + "}",
                           R"({"handle":"m-1/s-1","status":)" + kStatus + R"(,"request_id":null})");
  // Only the refusal is checked here, not its wording: an answer without its handle, and then a
  // cancel state other than those accepted above.
  EXPECT_NE(tree_error<CollabDispatched>(R"({"status":)" + kStatus + "}"), "");
  EXPECT_NE(tree_error<CollabCancelled>(R"({"handle":"m-1/s-1","state":"stopped"})"), "");

  auto envelope = qzt::tree_ok<CollabEnvelope>(kEnvelope);
  // The wait answer is checked in the writing direction. Even with no events, the list is written
  // as `[]` and the cursor is still sent.
  EXPECT_EQ(qz::json::to_text(CollabWaitAnswer{{MessageEvent{"m:msg-1", envelope}}, "c1"}),
            R"({"events":[{"kind":"message","id":"m:msg-1","message":)" + kEnvelope + R"(}],"cursor":"c1"})");
  EXPECT_EQ(qz::json::to_text(CollabWaitAnswer{{}, "c2"}), R"({"events":[],"cursor":"c2"})");
}
