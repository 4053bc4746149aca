// The reading methods of collaboration through a real `qz serve`: a chat's status, transcript and
// conversation pages (`collab.read`), pages of chats (`collab.chats`), agent rows (`collab.agents`), the
// attachment text and its read grant (`collab.transcript`), outside agents (`collab.attach`) and the runtime
// tool calls (`collab.tools`, `collab.call`), each with its refusals' codes and texts.

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>

#include "daemon/rpc/collab/collab_daemon.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/mcp/runtime_tools.hpp"
#include "protocol/collab_status.hpp"
#include "daemon/collab/directory/attachment.hpp"

namespace qz::rpc::collab::testing {
namespace {

using qz::collab::testing::agent;
using qz::collab::testing::text;
using qz::collab::testing::user;

// The tests depend on these values. The activities 3000, 2000, 1000 and 500 all differ, so
// listings have one possible order. s-kid is the child of s-lead, s-other is related to neither,
// and s-old is archived. Changing an activity, title or message text changes the expected rows,
// pages and transcripts below.
std::vector<SeededChat> chats() {
  return {
      {"s-lead",
       "Lead",
       3000,
       std::nullopt,
       false,
       {user({text("plan the parser")}), agent({text("parser plan ready")})}},
      {"s-kid",
       "Kid",
       2000,
       protocol::session::ParentRef{"m-a", "A", "s-lead", "claude", "Lead"},
       false,
       {user({text("one")}), agent({text("two")}), user({text("three")}), agent({text("four")})}},
      {"s-other", "Other", 1000, std::nullopt, false, {}},
      {"s-old", "Old", 500, std::nullopt, true, {agent({text("archived words")})}},
  };
}

// Builds the caller description that a linked machine sends with a forwarded call. Only the handle
// matters to the tests that use it, so the other fields are fixed filler.
Value via(const std::string& handle) {
  return {{"handle", handle}, {"agent_id", "claude"}, {"title", "t"}, {"machine_name", "elsewhere"}};
}

// One daemon serves the whole suite, so whatever a test changes stays for the tests after it. The
// listing tests expect ext-helper as the sole outside participant and therefore have to run before
// AttachChecksTheNameAndReplacesTheToken, which adds more. In the same way, the transcript test
// expects that no grant was made before it. Keep the declaration order, or give a test that
// changes state its own daemon.
class ReadingServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new ReadingDaemon("m-a", chats());
    daemon_->start();
    // The blanks around the title are deliberate input: a later read expects `Helper`, so the
    // title has to be trimmed on attach. The token is kept because it is the credential with which
    // the tests act as this participant.
    auto attached = daemon_->call("collab.attach", {{"name", "helper"}, {"title", " Helper "}});
    ASSERT_TRUE(attached.contains("token")) << attached.dump();
    helper_token_ = attached["token"].get<std::string>();
  }
  static void TearDownTestSuite() {
    // By the time the suite ends the log covers the requests of all its tests, including those
    // that passed the token as caller or inside a tool call. It has to be read before the daemon
    // object is deleted.
    const std::string logged = daemon_->logged();
    EXPECT_EQ(logged.find(helper_token_), std::string::npos) << "a participant's token was logged";
    daemon_->stop();
    delete daemon_;
  }
  static Value call(const std::string& method, const Value& params) { return daemon_->call(method, params); }
  // The handles of a `collab.chats` page's rows.
  static std::vector<std::string> handles(const Value& page) {
    std::vector<std::string> out;
    for (const auto& row : page["chats"]) out.push_back(row["handle"].get<std::string>());
    return out;
  }
  // Every row of the listing, page by page through `next_cursor`.
  static std::vector<std::string> all_pages(Value params) {
    std::vector<std::string> out;
    // The limit of 20 turns a cursor that leads back to itself into a test failure instead of an
    // endless loop. The seeded rows need far fewer pages, even at one row a page. `params` is a
    // copy, so the cursor written into it never reaches the test's own request.
    for (int pages = 0; pages < 20; ++pages) {
      auto page = call("collab.chats", params);
      // EXPECT is needed here because gtest's ASSERT macros return without a value and can't be
      // used in a function that returns a vector.
      EXPECT_TRUE(page.contains("chats")) << page.dump();
      for (auto& h : handles(page)) out.push_back(h);
      if (page["next_cursor"].is_null()) return out;
      params["cursor"] = page["next_cursor"];
    }
    ADD_FAILURE() << "the pages never ended";
    return out;
  }

  // Static because gtest creates a new fixture object for each test, while the daemon and the
  // token have to last from the suite's set-up to its tear-down.
  static ReadingDaemon* daemon_;
  static std::string helper_token_;
};
ReadingDaemon* ReadingServe::daemon_ = nullptr;
std::string ReadingServe::helper_token_;

TEST_F(ReadingServe, ReadRefusesEachBadRequestWithItsCodeAndText) {
  const Value lead = "s-lead";
  // An empty `expected` means that just the prefix `-32602 invalid params: ` is compared. The case
  // with an unknown key uses it, so the wording after the prefix may change freely.
  struct Case {
    const char* name;
    Value params;
    std::string expected;
  };
  // The rows go from a bad caller to a bad target, view, cursor and forwarding. A chat's cursor is
  // `e` followed by digits, so `e12a` and `e` fail by their form, while `e3` is well formed but
  // refused because ext-helper is no chat. `parent` is looked up like any other id, hence
  // m-a/parent in the answer. A call from m-b that aims at m-c would need a second link and is
  // refused.
  const std::vector<Case> cases = {
      {"no caller", {{"handle", "s-kid"}}, "-32602 invalid params: `token`, `session_id` or `via` is required"},
      {"unknown session", {{"session_id", "nope"}, {"handle", "s-kid"}}, "-32001 unknown session nope"},
      {"unknown token",
       {{"token", std::string(64, '0')}, {"handle", "s-kid"}},
       "-32001 unknown session token (the chat was archived, or the daemon restarted)"},
      {"handle of nothing", {{"session_id", lead}, {"handle", "/x"}}, "-32602 `/x` isn't a handle"},
      {"parent is no chat here", {{"session_id", lead}, {"handle", "parent"}}, "-32001 unknown chat m-a/parent"},
      {"view in other letters",
       {{"session_id", lead}, {"handle", "s-kid"}, {"view", "Messages"}},
       "-32602 view must be `status` or `messages`, not `Messages`"},
      {"participant cursor on a chat",
       {{"session_id", lead}, {"handle", "s-kid"}, {"view", "messages"}, {"cursor", "x1.a"}},
       "-32602 `cursor` isn't one this read returned"},
      {"chat cursor with more",
       {{"session_id", lead}, {"handle", "s-kid"}, {"view", "messages"}, {"cursor", "e12a"}},
       "-32602 `cursor` isn't one this read returned"},
      {"chat cursor without digits",
       {{"session_id", lead}, {"handle", "s-kid"}, {"view", "messages"}, {"cursor", "e"}},
       "-32602 `cursor` isn't one this read returned"},
      {"chat cursor on a participant",
       {{"session_id", lead}, {"handle", "ext-helper"}, {"view", "messages"}, {"cursor", "e3"}},
       "-32602 `cursor` isn't one this read returned"},
      {"no reach", {{"token", helper_token_}, {"handle", "s-kid"}}, "-32034 not permitted to read m-a/s-kid"},
      {"forwarded again",
       {{"via", via("m-b/s-x")}, {"handle", "m-c/s-y"}},
       "-32602 a forwarded call can't be forwarded again (links never chain)"},
      {"via naming this machine",
       {{"via", via("m-a/s-x")}, {"handle", "s-kid"}},
       "-32602 `via` must name a chat on the linked machine"},
      {"machine not linked", {{"session_id", lead}, {"handle", "m-z/s-1"}}, "-32000 machine m-z isn't linked"},
      {"unknown key", {{"session_id", lead}, {"handle", "s-kid"}, {"runtime", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call("collab.read", c.params);
    if (c.expected.empty()) EXPECT_TRUE(failure(answer).starts_with("-32602 invalid params: ")) << failure(answer);
    else EXPECT_EQ(failure(answer), c.expected);
  }
}

TEST_F(ReadingServe, ReadAnswersTheStatusTranscriptAndPagesOfAChat) {
  // The status alone: no page, and a malformed cursor is not looked at.
  auto status = call("collab.read", {{"session_id", "s-lead"}, {"handle", "s-kid"}, {"cursor", "garbage"}});
  // Reading the handle with a default lets a refusal, which has no such key, fail with the whole
  // answer printed. The ASSERT also stops the test before the lookups below run on an error.
  ASSERT_EQ(status.value("handle", ""), "m-a/s-kid") << status.dump();
  EXPECT_EQ(status["session_id"], "s-kid");
  EXPECT_EQ(status["title"], "Kid");
  EXPECT_EQ(status["machine"], "m-a");
  EXPECT_EQ(status["participant"], "chat");
  EXPECT_EQ(status["last_activity_ms"], 2000);
  EXPECT_EQ(status["parent"]["session_id"], "s-lead");
  // The caller s-lead is the parent of s-kid, and here it may control the chat as well as read and
  // message it.
  EXPECT_EQ(status["ops"], (Value{{"read", true}, {"message", true}, {"control", true}}));
  EXPECT_FALSE(status.contains("messages"));
  EXPECT_FALSE(status.contains("transcript"));

  // The opposite direction: the child reads its parent, this time by the full handle with the
  // machine in front. The short form `s-kid` above and this form both reach a chat of this
  // machine.
  auto with_text = call("collab.read", {{"session_id", "s-kid"}, {"handle", "m-a/s-lead"}, {"transcript", true}});
  ASSERT_TRUE(with_text.contains("transcript")) << with_text.dump();
  const std::string transcript = with_text["transcript"];
  EXPECT_NE(transcript.find("plan the parser"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("parser plan ready"), std::string::npos) << transcript;

  // Pages, newest first, each `next_cursor` leading to the older one; limit 0 counts as 1.
  std::vector<std::string> texts;
  Value params{{"session_id", "s-lead"}, {"handle", "s-kid"}, {"view", "messages"}, {"limit", 0}};
  for (int pages = 0; pages < 10; ++pages) {
    auto page = call("collab.read", params);
    ASSERT_TRUE(page.contains("messages")) << page.dump();
    const auto& messages = page["messages"];
    EXPECT_EQ(messages["scope"], "conversation");
    ASSERT_EQ(messages["items"].size(), 1u) << messages.dump();
    // Pages arrive newest first, as `four`, `three`, `two`, `one`. Inserting each at the front
    // restores the order of the conversation, so the comparison below also shows that no message
    // was skipped or repeated.
    texts.insert(texts.begin(), messages["items"][0]["text"].get<std::string>());
    if (messages["next_cursor"].is_null()) break;
    params["cursor"] = messages["next_cursor"];
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "four"}));
  auto whole =
      call("collab.read", {{"session_id", "s-lead"}, {"handle", "s-kid"}, {"view", "messages"}, {"limit", 500}});
  // With a limit above the number of messages, all four come in one page and the cursor is null,
  // so a client knows that nothing older remains.
  EXPECT_EQ(whole["messages"]["items"].size(), 4u);
  EXPECT_TRUE(whole["messages"]["next_cursor"].is_null());
}

TEST_F(ReadingServe, ReadOpensArchivedChatsAndOutsideParticipants) {
  auto old =
      call("collab.read", {{"session_id", "s-lead"}, {"handle", "s-old"}, {"transcript", true}, {"view", "messages"}});
  ASSERT_EQ(old.value("handle", ""), "m-a/s-old") << old.dump();
  // An archived chat stays readable, with its transcript and messages, but it can't be messaged
  // any more: `ops.message` is false.
  EXPECT_EQ(old["archived"], true);
  EXPECT_EQ(old["ops"]["message"], false);
  EXPECT_NE(old["transcript"].get<std::string>().find("archived words"), std::string::npos) << old.dump();
  ASSERT_EQ(old["messages"]["items"].size(), 1u);
  EXPECT_EQ(old["messages"]["items"][0]["text"], "archived words");

  auto helper = call("collab.read",
                     {{"session_id", "s-lead"}, {"handle", "ext-helper"}, {"transcript", true}, {"view", "messages"}});
  ASSERT_EQ(helper.value("handle", ""), "m-a/ext-helper") << helper.dump();
  EXPECT_EQ(helper["title"], "Helper");
  // An outside participant has no agent of its own in the daemon's list, so the name it attached
  // with stands in as its agent id. The filter test relies on the same rule.
  EXPECT_EQ(helper["agent_id"], "helper");
  EXPECT_EQ(helper["participant"], "external");
  // Both a missing key and a null value count as having no workspace; only a real path fails.
  EXPECT_FALSE(helper.contains("workspace_path") && !helper["workspace_path"].is_null());
  // For an outside participant the transcript is a fixed text, and the scope of its page is
  // `quillory_messages` instead of `conversation`. A client can tell from the scope which kind of
  // history it was given.
  EXPECT_EQ(helper["transcript"], std::string(protocol::collab::kExternalTranscript));
  EXPECT_EQ(helper["messages"]["scope"], "quillory_messages");

  // The participant reads itself by its token.
  auto self = call("collab.read", {{"token", helper_token_}, {"handle", "ext-helper"}});
  EXPECT_EQ(self.value("handle", ""), "m-a/ext-helper") << self.dump();
}

TEST_F(ReadingServe, ChatsPagesCoverEveryReadableRowOnceInActivityOrder) {
  // The caller's own chat is never a row; the outside participant (activity 0) comes last.
  EXPECT_EQ(all_pages({{"session_id", "s-lead"}, {"limit", 1}}),
            (std::vector<std::string>{"m-a/s-kid", "m-a/s-other", "m-a/ext-helper"}));
  // Four rows at two a page fill exactly two pages. The archived chat takes its place by activity,
  // with 500 between s-other at 1000 and the participant at 0, instead of being put at the end.
  EXPECT_EQ(all_pages({{"session_id", "s-lead"}, {"limit", 2}, {"include_archived", true}}),
            (std::vector<std::string>{"m-a/s-kid", "m-a/s-other", "m-a/s-old", "m-a/ext-helper"}));
  auto one_page = call("collab.chats", {{"session_id", "s-kid"}, {"limit", 3}});
  EXPECT_EQ(handles(one_page), (std::vector<std::string>{"m-a/s-lead", "m-a/s-other", "m-a/ext-helper"}));
  // Three rows exactly fill the limit of 3, and the cursor is still null: a full page alone
  // doesn't promise another one. `self` is null because the caller is a chat and not an outside
  // participant.
  EXPECT_TRUE(one_page["next_cursor"].is_null());
  EXPECT_TRUE(one_page["self"].is_null());
  EXPECT_EQ(one_page["partial"], false);
  EXPECT_EQ(one_page["unreachable"], Value::array());
  const std::vector<std::string> keys = {"self", "chats", "next_cursor", "partial", "unreachable"};
  std::vector<std::string> order;
  // Walking the items checks the order in which the answer's keys come, which the lookups by name
  // above can't show.
  for (const auto& [k, v] : one_page.items()) order.push_back(k);
  EXPECT_EQ(order, keys);

  // An outside participant with no reach sees no chat, and itself as `self`.
  auto outside = call("collab.chats", {{"token", helper_token_}});
  EXPECT_EQ(handles(outside), std::vector<std::string>{});
  EXPECT_EQ(outside["self"]["handle"], "m-a/ext-helper");
}

TEST_F(ReadingServe, ChatsFiltersByTextAgentAndMachine) {
  // The agent id is taken from a real status, so the filter cases hold whatever id the seeded
  // chats were given.
  const std::string agent_id = call("collab.read", {{"session_id", "s-lead"}, {"handle", "s-kid"}})["agent_id"];
  std::string shouted = agent_id;
  // The cast to unsigned char is required: std::toupper has undefined behaviour for negative
  // values, which a plain char may hold.
  for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  using Rows = std::vector<std::string>;
  struct Case {
    const char* name;
    Value params;
    Rows rows;
  };
  // The query is trimmed and compared without regard to case, so `  KID ` finds Kid, but a blank
  // inside it counts: `ki d` matches nothing. The machine ignores case too but is not trimmed, so
  // ` m-a` finds no row. An empty machine also gives no rows, instead of meaning every machine.
  // The agent filter leaves out s-old, since archived chats were not asked for.
  const std::vector<Case> cases = {
      {"title, trimmed and lowercased", {{"query", "  KID "}}, {"m-a/s-kid"}},
      {"folder path", {{"query", "proj-s-oth"}}, {"m-a/s-other"}},
      {"a participant by its title", {{"query", "helper"}}, {"m-a/ext-helper"}},
      {"two words are one text", {{"query", "ki d"}}, {}},
      {"agent id in capitals", {{"agent", shouted}}, {"m-a/s-kid", "m-a/s-other"}},
      {"a participant's name is its agent", {{"agent", "helper"}}, {"m-a/ext-helper"}},
      {"unknown agent", {{"agent", "nobody"}}, {}},
      {"this machine in capitals", {{"machine", "M-A"}, {"query", "kid"}}, {"m-a/s-kid"}},
      {"another machine", {{"machine", "m-zz"}}, {}},
      {"empty machine", {{"machine", ""}}, {}},
      {"machine with a blank before it", {{"machine", " m-a"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value params = c.params;
    params["session_id"] = "s-lead";
    EXPECT_EQ(handles(call("collab.chats", params)), c.rows);
  }
}

TEST_F(ReadingServe, ChatsReadsOnlyCursorsItMade) {
  // A listing cursor is an activity number, a line feed and a handle, encoded as base64 with the
  // URL alphabet and no padding. Building cursors by hand lets the cases below break one part at a
  // time.
  auto b64 = [](const std::string& s) { return text::base64_encode(s, text::B64::url_nopad); };
  // Among the broken parts are characters outside the alphabet, added padding, a missing line
  // feed, no number, a negative number, a letter after the digits and a handle that isn't UTF-8.
  // Each gets the same refusal, so the text doesn't tell which part was wrong.
  for (const std::string& bad : {std::string("!!"), b64("5\nx") + "=", b64("nolinefeed"), b64("\nm-a/s"), b64("-5\nx"),
                                 b64("12a\nx"), b64("5\n\xFF"), std::string("_w")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failure(call("collab.chats", {{"session_id", "s-lead"}, {"cursor", bad}})),
              "-32602 `cursor` isn't one `chats_list` returned");
  }
  // A bad caller is reported before a bad cursor; "+" before the number reads.
  EXPECT_EQ(failure(call("collab.chats", {{"session_id", "nope"}, {"cursor", "!!"}})), "-32001 unknown session nope");
  // The cursor is a position and needn't name an existing row. Paging resumes below activity 1500,
  // so s-kid at 2000 is passed over, and s-other at 1000 and the participant at 0 remain.
  auto after = call("collab.chats", {{"session_id", "s-lead"}, {"cursor", b64("+1500\nm-a/s")}});
  EXPECT_EQ(handles(after), (std::vector<std::string>{"m-a/s-other", "m-a/ext-helper"}));
}

TEST_F(ReadingServe, AgentsWithoutLinksAnswersThisMachinesRowsOnly) {
  // Agent rows need no caller: null params are accepted, and so is a token that belongs to nobody.
  // A `session_id`, by contrast, is refused below as invalid params.
  for (const Value& params : {Value(nullptr), Value{{"local_only", true}}, Value{{"token", "anything"}}}) {
    auto answer = call("collab.agents", params);
    ASSERT_TRUE(answer.contains("agents")) << answer.dump();
    for (const auto& row : answer["agents"]) EXPECT_EQ(row["local"], true);
    EXPECT_EQ(answer["unreachable"], Value::array());
  }
  EXPECT_TRUE(failure(call("collab.agents", {{"session_id", "s-lead"}})).starts_with("-32602 invalid params: "));
}

TEST_F(ReadingServe, TranscriptAttachesAChatAndGrantsReadsToAReaderElsewhere) {
  auto answer = call("collab.transcript", {{"session_id", "s-lead"}});
  std::vector<std::string> order;
  for (const auto& [k, v] : answer.items()) order.push_back(k);
  ASSERT_EQ(order, (std::vector<std::string>{"handle", "session_id", "title", "agent_id", "machine_name", "text",
                                             "truncated"}))
      << answer.dump();
  EXPECT_EQ(answer["handle"], "m-a/s-lead");
  EXPECT_EQ(answer["truncated"], false);
  const std::string attached = answer["text"];
  // The pattern leaves open what depends on the machine and the moment: the agent's name, the
  // machine's name and the clock, of which only the form of the digits is checked. The three
  // escaped bytes are a dash in UTF-8. `[\s\S]*` is used for the conversation because a dot
  // doesn't match line breaks in this regex grammar.
  static const std::regex shape(
      "\\[Chat \"Lead\" \xE2\x80\x94 .+ on .+, attached by the user as read-only context\\. Its conversation as of "
      "[0-2][0-9]:[0-5][0-9]:\\]\n\n[\\s\\S]*plan the parser[\\s\\S]*parser plan ready[\\s\\S]*");
  EXPECT_TRUE(std::regex_match(attached, shape)) << attached;

  EXPECT_EQ(failure(call("collab.transcript", {{"session_id", "s-nope"}})), "-32001 unknown session s-nope");
  EXPECT_EQ(failure(call("collab.transcript", {{"session_id", "s-lead"}, {"reader", "/bad"}})),
            "-32602 `/bad` isn't a handle");

  // A reader of this machine gets no grant; one elsewhere can read the chat from then on.
  ASSERT_EQ(call("collab.transcript", {{"session_id", "s-other"}, {"reader", "s-kid"}})["handle"], "m-a/s-other");
  // No grant file may exist yet, which shows that neither this call nor an earlier test stored a
  // grant. A test that grants a read has to come after this line or use another daemon.
  EXPECT_FALSE(std::filesystem::exists(daemon_->data() / "collab_grants.json"));
  // The same request is sent before and after the call that names m-far/s-reader. It is refused
  // first and answered afterwards, so the grant alone accounts for the difference.
  const Value remote_read{{"via", via("m-far/s-reader")}, {"handle", "s-other"}};
  EXPECT_EQ(failure(call("collab.read", remote_read)), "-32034 not permitted to read m-a/s-other");
  ASSERT_EQ(call("collab.transcript", {{"session_id", "s-other"}, {"reader", "m-far/s-reader"}})["handle"],
            "m-a/s-other");
  EXPECT_EQ(call("collab.read", remote_read).value("handle", ""), "m-a/s-other");
  EXPECT_TRUE(std::filesystem::exists(daemon_->data() / "collab_grants.json"));
}

TEST(AttachmentHeader, WritesTheLocalTimeWithTwoDigits) {
  std::tm at{};
  at.tm_year = 126;
  at.tm_mon = 0;
  at.tm_mday = 5;
  at.tm_hour = 9;
  at.tm_min = 5;
  // With -1, mktime works out itself whether daylight saving applies. It reads the fields as local
  // time and the header writes local time, so 09:05 comes back in whatever time zone the test
  // runs. tm_year counts from 1900 and tm_mon from 0.
  at.tm_isdst = -1;
  const std::time_t when = std::mktime(&at);
  EXPECT_EQ(qz::collab::attachment_header("Fix login", "Claude Code", "laptop", when),
            "[Chat \"Fix login\" \xE2\x80\x94 Claude Code on laptop, attached by the user as read-only context. Its "
            "conversation as of 09:05:]");
}

TEST_F(ReadingServe, AttachChecksTheNameAndReplacesTheToken) {
  const std::string too_long(33, 'a');
  // One case for each way to break the rule: an empty name, 33 characters where 32 are allowed, a
  // capital, an underscore and a letter outside ASCII. The refusal quotes the name as it was
  // given.
  for (const std::string& bad :
       {std::string(), too_long, std::string("Ab"), std::string("a_b"), std::string("\xC3\xA9")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failure(call("collab.attach", {{"name", bad}})),
              "-32602 `" + bad + "` isn't a name: use 1-32 of a-z, 0-9 and -");
  }
  // `claude` satisfies the rule on letters and length, so this refusal comes from a separate check
  // against the ids of known agents.
  EXPECT_EQ(
      failure(call("collab.attach", {{"name", "claude"}})),
      "-32602 `claude` is a Quillory agent's id; pick another name so its chats aren't mistaken for that agent's");
  EXPECT_TRUE(failure(call("collab.attach", Value(nullptr))).starts_with("-32602 invalid params: "));
  // These are the limits of what is accepted: one character, a digit with a hyphen, and the full
  // 32. The participants stay attached in the shared daemon and would appear in any listing made
  // after this.
  for (const std::string& good : {std::string("a"), std::string("a-1"), std::string(32, 'z')})
    EXPECT_EQ(call("collab.attach", {{"name", good}}).value("handle", ""), "m-a/ext-" + good);

  // Attaching the same name again keeps the handle but gives a new token, and the first token
  // stops working at once, with the text used for any unknown token. Neither call gives a usable
  // title, one being blank and the other missing, so the participant is shown under its name.
  auto first = call("collab.attach", {{"name", "twice"}, {"title", "   "}});
  auto second = call("collab.attach", {{"name", "twice"}});
  ASSERT_EQ(first.value("handle", ""), "m-a/ext-twice");
  EXPECT_EQ(second["handle"], first["handle"]);
  EXPECT_NE(second["token"], first["token"]);
  EXPECT_EQ(failure(call("collab.read", {{"token", first["token"]}, {"handle", "ext-twice"}})),
            "-32001 unknown session token (the chat was archived, or the daemon restarted)");
  auto seen = call("collab.read", {{"token", second["token"]}, {"handle", "ext-twice"}});
  EXPECT_EQ(seen["title"], "twice");
}

TEST_F(ReadingServe, ToolsRefusesWhatNoRuntimeHolds) {
  // The form of the request is checked before the credential. A missing `runtime`, or one without
  // `session`, is an invalid request with -32602, while a complete pair that no runtime holds
  // gives -32001.
  EXPECT_EQ(failure(call("collab.tools", Value(nullptr))), "-32602 invalid params: missing field `runtime`");
  EXPECT_TRUE(failure(call("collab.tools", {{"runtime", {{"secret", "x"}}}, {"token", "t"}}))
                  .starts_with("-32602 invalid params: "));
  EXPECT_EQ(failure(call("collab.tools", {{"runtime", {{"secret", std::string(64, 'f')}, {"session", "s"}}}})),
            "-32001 unknown runtime credential");
}

TEST(RuntimeTools, NamesEachToolAsTheRuntimesHarnessShowsIt) {
  using protocol::ids::Harness;
  struct Case {
    Harness harness;
    std::string send;
  };
  // Each harness shows tools under its own naming scheme, and the text sent to a model has to use
  // that name. opencode joins server and tool with one underscore, claude_code and codex use the
  // `mcp__` form, and acp gets a description in words.
  for (const auto& c :
       {Case{Harness::opencode, "quillory_send"}, Case{Harness::claude_code, "mcp__quillory__send"},
        Case{Harness::codex, "mcp__quillory__send"}, Case{Harness::acp, "the send tool on the quillory MCP server"}}) {
    SCOPED_TRACE(c.send);
    auto listed = mcp::runtime_tools(c.harness);
    std::vector<std::string> names;
    for (const auto& tool : listed["tools"]) {
      names.push_back(tool["name"]);
      // Only `send` and `dispatch` are expected to carry the idempotent mark; a new tool that
      // carries it has to be added here.
      const bool idempotent = tool["name"] == "send" || tool["name"] == "dispatch";
      EXPECT_EQ(tool["idempotent"], idempotent) << tool["name"];
      EXPECT_TRUE(tool.contains("inputSchema"));
      if (tool["name"] == "send") { EXPECT_EQ(tool["id"], c.send); }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"agents_list", "chats_list", "dispatch", "send", "wait", "read", "cancel"}));
  }
  const std::string instructions = mcp::runtime_tools(Harness::opencode)["instructions"];
  const std::string ending =
      "\n\nIn this chat the quillory tools are named: `agents_list` is quillory_agents_list, `chats_list` is "
      "quillory_chats_list, `dispatch` is quillory_dispatch, `send` is quillory_send, `wait` is quillory_wait, "
      "`read` is quillory_read, `cancel` is quillory_cancel.";
  // This has to be an ASSERT: with a text shorter than the ending, the unsigned subtraction below
  // would wrap round and substr would throw. It also demands that some instructions stand before
  // the list of names.
  ASSERT_GT(instructions.size(), ending.size());
  EXPECT_EQ(instructions.substr(instructions.size() - ending.size()), ending);
}

TEST_F(ReadingServe, CallRunsAToolAsItsMethodForTheTokensCaller) {
  // The request counts as malformed when it names no caller in a usable form: no params, neither
  // token nor runtime, a token that is a number, or params sent as an array. All four get this one
  // text, which describes the `runtime` form.
  const std::string form = "-32602 invalid params: `collab.call` takes `runtime: {secret, session}`";
  EXPECT_EQ(failure(call("collab.call", Value(nullptr))), form);
  EXPECT_EQ(failure(call("collab.call", {{"tool", "read"}})), form);
  EXPECT_EQ(failure(call("collab.call", {{"token", 5}, {"tool", "read"}})), form);
  EXPECT_EQ(failure(call("collab.call", Value::array({helper_token_, "read", Value::object()}))), form);
  // A tool that doesn't exist fails the call itself with an error code. This differs from a known
  // tool whose method refuses, which is answered as a normal result with `is_error` set.
  EXPECT_EQ(failure(call("collab.call", {{"token", helper_token_}, {"tool", "nope"}})), "-32602 unknown tool: nope");
  EXPECT_TRUE(failure(call("collab.call", {{"token", helper_token_}})).starts_with("-32602 invalid params: "));

  // A refusal of the method is the tool's failure, not the call's.
  auto missing =
      call("collab.call", {{"token", helper_token_}, {"tool", "read"}, {"arguments", {{"handle", "m-a/s-none"}}}});
  EXPECT_EQ(missing, (Value{{"text", "unknown chat m-a/s-none"}, {"is_error", true}}));
  // A string token that nobody holds passes the check on form and is judged when the tool runs, so
  // its refusal arrives as the tool's text and not as an RPC error.
  auto stale = call("collab.call", {{"token", "0"}, {"tool", "read"}, {"arguments", {{"handle", "s-kid"}}}});
  EXPECT_EQ(stale["text"], "unknown session token (the chat was archived, or the daemon restarted)");

  // The token given as an argument is not the caller: the call's own token is.
  auto self = call("collab.call", {{"token", helper_token_},
                                   {"tool", "read"},
                                   {"arguments", {{"handle", "ext-helper"}, {"token", "someone else"}}}});
  ASSERT_EQ(self["is_error"], false) << self.dump();
  EXPECT_TRUE(self["ack"].is_null());
  // The tool's result is JSON written into a string, so it has to be parsed once more before its
  // fields can be compared. The check on the raw string below covers the indentation, which
  // parsing would lose.
  auto shown = Value::parse(self["text"].get<std::string>());
  EXPECT_EQ(shown["handle"], "m-a/ext-helper");
  EXPECT_NE(self["text"].get<std::string>().find("\n  \"handle\""), std::string::npos) << "two-space indentation";

  // `arguments` may be left out, unlike `tool`. The `self` row proves that the listing was made
  // for the holder of the token.
  auto listing = call("collab.call", {{"token", helper_token_}, {"tool", "chats_list"}});
  ASSERT_EQ(listing["is_error"], false) << listing.dump();
  EXPECT_EQ(Value::parse(listing["text"].get<std::string>())["self"]["handle"], "m-a/ext-helper");
  // A `machine` of the wrong type doesn't fail this tool: the answer still holds its agent rows.
  auto agents =
      call("collab.call", {{"token", helper_token_}, {"tool", "agents_list"}, {"arguments", {{"machine", 5}}}});
  ASSERT_EQ(agents["is_error"], false) << agents.dump();
  EXPECT_TRUE(Value::parse(agents["text"].get<std::string>()).contains("agents"));
}

// A participant's row outlives the daemon; its token does not travel anywhere but the answer.
TEST(AttachServe, StoresTheParticipantsRow) {
  // This test needs a daemon of its own because it stops it halfway, which the shared one couldn't
  // survive.
  ReadingDaemon daemon("m-x", {});
  daemon.start();
  auto attached = daemon.call("collab.attach", {{"name", "scout"}, {"title", " Scout Bot "}});
  ASSERT_TRUE(attached.contains("token")) << attached.dump();
  // The daemon is stopped first, so what the store returns afterwards comes from the database file
  // and not from a running process. The log is complete by then as well.
  daemon.stop();
  EXPECT_EQ(daemon.logged().find(attached["token"].get<std::string>()), std::string::npos);
  auto db = core::db::Db::open(daemon.data() / "qz.sqlite3");
  ASSERT_TRUE(db.ok());
  auto rows = core::db::MessageStore(*db).list_externals();
  ASSERT_TRUE(rows.ok());
  // The row pairs the id, with its `ext-` prefix, with the trimmed title. Comparing the whole list
  // also shows that one attach leaves exactly one row.
  EXPECT_EQ(*rows, (std::vector<std::pair<std::string, std::string>>{{"ext-scout", "Scout Bot"}}));
}

// Settings that shut outside agents out refuse every attach first, whatever the name.
TEST(AttachServe, OutsideAgentsTurnedOffRefuseEveryName) {
  ReadingDaemon daemon("m-off", {});
  // The settings are put in place before the start, so they already apply when the first attach
  // arrives.
  daemon.settings(R"({"enabled":true,"max_children":4,"default_workspace":"shared","external":"off"})");
  daemon.start();
  // `Bad_Name` breaks the naming rule too, yet gets the same text as `fine`, which shows that the
  // setting is checked before the name.
  for (const char* name : {"fine", "Bad_Name"})
    EXPECT_EQ(failure(daemon.call("collab.attach", {{"name", name}})),
              "-32602 agents outside Quillory are off on this machine (Options \xE2\x86\x92 Agents \xE2\x86\x92 "
              "Collaboration)");
  daemon.stop();
}

}  // namespace
}  // namespace qz::rpc::collab::testing
