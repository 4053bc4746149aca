// Machine-level records: the update and keep-awake statuses, the account link's records, the forge
// tools' JSON, harness accounts, reviews and usage reports.

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "protocol/account.hpp"
#include "protocol/forge.hpp"
#include "protocol/gateway.hpp"
#include "protocol/harness_auth.hpp"
#include "protocol/review.hpp"
#include "protocol/usage.hpp"

using namespace qz::protocol;
using qzt::read_error;
using qzt::round_trip;
using qzt::tree_error;

// Covers both writers and both readers for the gateway's status records. Unset optional fields are
// written as null and an empty log tail as an empty array, so the set of keys stays the same in
// either state.
TEST(GatewayRecords, StatusesAndModes) {
  EXPECT_EQ(qz::json::to_text(gateway::GatewayUpdateStatus{}),
            R"({"state":"none","target_version":null,"message":null,"log_tail":[],"finished_at_ms":null})");
  // Filled by position, so the values depend on the declared field order: state, target version,
  // message, log tail, finish time.
  gateway::GatewayUpdateStatus done{
      gateway::GatewayUpdateState::failed, "1.2.3", "the updater never started", {"a"}, 7};
  EXPECT_EQ(
      qz::json::dump(qz::json::to_tree(done)),
      R"({"state":"failed","target_version":"1.2.3","message":"the updater never started","log_tail":["a"],"finished_at_ms":7})");
  gateway::KeepAwakeStatus holding{gateway::KeepAwakeMode::while_agents_run, true, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(round_trip(holding),
            R"({"mode":"while_agents_run","holding":true,"running":2,"reason":null,"on_battery":null})");
  // A plain enum value may also arrive as an object whose only key is the name and whose value is
  // null.
  EXPECT_EQ(qzt::tree_ok<gateway::KeepAwakeMode>(R"({"never":null})"), gateway::KeepAwakeMode::never);
  // Each row names its reader, the input and the expected error. Variant names are case-sensitive.
  // In this table only the row that parses raw text carries a line and column; the tree rows have
  // no source position to report.
  qzt::run_read_cases({
      {tree_error<gateway::KeepAwakeMode>, R"("Always")",
       "unknown variant `Always`, expected one of `while_agents_run`, `always`, `never`"},
      {tree_error<gateway::GatewayUpdateState>, R"("done")",
       "unknown variant `done`, expected one of `none`, `running`, `succeeded`, `failed`"},
      {tree_error<gateway::GatewayUpdateState>, R"({"running":null})", ""},
      {read_error<gateway::GatewayUpdateState>, "1", "expected value at line 1 column 1"},
  });
}

// Pins how a log is cut into lines: at most the last 20 are kept, oldest first, and line endings
// are removed without losing blank lines.
TEST(GatewayRecords, UpdateLogTail) {
  std::string log;
  for (int i = 1; i <= 25; ++i) log += "line " + std::to_string(i) + "\r\n";
  auto tail = gateway::update_log_tail(log);
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(tail.front(), "line 6");
  EXPECT_EQ(tail.back(), "line 25");
  EXPECT_TRUE(gateway::update_log_tail("").empty());
  // A blank line in the middle is kept, and a last line without a newline still counts.
  EXPECT_EQ(gateway::update_log_tail("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  // A carriage return is removed only as part of a line ending, so one inside a line stays. The
  // final newline does not produce an extra empty line.
  EXPECT_EQ(gateway::update_log_tail("a\rb\n"), (std::vector<std::string>{"a\rb"}));
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD. The
  // space after the escape in the source matters: without it the b of "byte" would be read as
  // another hex digit.
  EXPECT_EQ(gateway::update_log_tail("bad \xff byte\n"), (std::vector<std::string>{"bad \xEF\xBF\xBD byte"}));
}

// Follows the account link through its records: the saved file, the site's answers while linking,
// the heartbeat and the status that is reported.
TEST(AccountRecords, FileSiteAnswersAndStatus) {
  account::AccountFile file{"https://quillory.example", {{"u-1", "", ""}}, 1700000000000};
  // The pretty layout is pinned exactly: two spaces per level, one field per line and no newline
  // at the end.
  EXPECT_EQ(qz::json::to_text(file, qz::json::Layout::pretty),
            "{\n  \"site_origin\": \"https://quillory.example\",\n  \"users\": [\n    {\n      \"id\": \"u-1\",\n"
            "      \"name\": \"\",\n      \"email\": \"\"\n    }\n  ],\n  \"linked_at_ms\": 1700000000000\n}");
  // A user needs only an id; a missing name or email reads as an empty string, which is why this
  // equals the record written above with both of them empty.
  EXPECT_EQ(qzt::read_ok<account::AccountFile>(
                R"({"site_origin":"https://quillory.example","users":[{"id":"u-1"}],"linked_at_ms":1700000000000})"),
            file);

  auto started =
      qzt::read_ok<account::LinkStarted>(R"({"user_code":"ABCD","verification_url":"https://v","expires_at_ms":9})");
  // The answer above has no interval, so the default of 5 applies.
  EXPECT_EQ(started.interval_s, 5u);

  // The tag comes after the user here and an unknown key follows, so the reader has to hold the
  // fields back until it knows which outcome it is reading.
  auto approved = qzt::read_ok<account::LinkPoll>(R"({"user":{"id":"u-2"},"status":"approved","extra":true})");
  ASSERT_TRUE(std::holds_alternative<account::LinkApproved>(approved));
  EXPECT_EQ(std::get<account::LinkApproved>(approved).user, (account::AccountUser{"u-2", "", ""}));
  // An id beside a pending status belongs to no field and is ignored.
  EXPECT_TRUE(
      std::holds_alternative<account::LinkPending>(qzt::read_ok<account::LinkPoll>(R"({"status":"pending","id":1})")));
  EXPECT_TRUE(std::holds_alternative<account::LinkExpired>(qzt::read_ok<account::LinkPoll>(R"({"status":"expired"})")));
  EXPECT_TRUE(std::holds_alternative<account::LinkDenied>(qzt::read_ok<account::LinkPoll>(R"({"status":"denied"})")));

  auto beat = qzt::read_ok<account::Heartbeat>(R"({"linked":[{"user_id":"u-1","x":0}]})");
  EXPECT_FALSE(beat.relay);
  EXPECT_TRUE(beat.push_devices.empty());
  // A null relay is accepted just like a missing one. The device list takes an object and a number
  // side by side, so its elements are not checked against a fixed shape.
  EXPECT_EQ(
      qzt::read_ok<account::Heartbeat>(R"({"linked":[],"relay":null,"push_devices":[{"d":1},2]})").push_devices.size(),
      2u);

  account::AccountStatus unlinked;
  unlinked.site_origin = "https://quillory.example";
  EXPECT_EQ(
      qz::json::to_text(unlinked),
      R"({"linked":false,"users":[],"site_origin":"https://quillory.example","endpoint_id":null,"p2p":false,"pending":null,"last_error":null})");
  // Starts from the unlinked status, so the written text may differ only in the pending part,
  // which becomes an object in place of null.
  account::AccountStatus waiting = unlinked;
  waiting.pending = account::AccountPending{"ABCD", "https://v", 9};
  EXPECT_EQ(
      round_trip(waiting),
      R"({"linked":false,"users":[],"site_origin":"https://quillory.example","endpoint_id":null,"p2p":false,"pending":{"user_code":"ABCD","verification_url":"https://v","expires_at_ms":9},"last_error":null})");
  // Only linked is required when reading a status; the last row of the table below shows the
  // failure without it.
  EXPECT_TRUE(qzt::read_ok<account::AccountStatus>(R"({"linked":true,"other":1})").linked);

  // The columns are part of the contract. A missing field is reported at the closing brace of the
  // object that lacks it: column 30 for the whole account file, but column 40 for the user nested
  // inside it. An unknown variant points at the end of its string, and a duplicate at the end of
  // the repeated key.
  qzt::run_read_cases({
      {read_error<account::AccountFile>, R"({"site_origin":"o","users":[]})",
       "missing field `linked_at_ms` at line 1 column 30"},
      {read_error<account::AccountFile>, R"({"site_origin":"o","users":[{"name":"n"}],"linked_at_ms":1})",
       "missing field `id` at line 1 column 40"},
      {read_error<account::LinkPoll>, R"({"status":"Approved"})",
       "unknown variant `Approved`, expected one of `pending`, `approved`, `expired`, `denied` at line 1 column 20"},
      {read_error<account::LinkPoll>, R"({"id":"u"})", "missing field `status` at line 1 column 10"},
      {read_error<account::LinkPoll>, R"({"status":"approved"})", "missing field `user` at line 1 column 21"},
      {read_error<account::LinkPoll>, R"({"status":"pending","status":"denied"})",
       "duplicate field `status` at line 1 column 28"},
      {read_error<account::LinkStarted>, R"({"user_code":"c","verification_url":"v"})",
       "missing field `expires_at_ms` at line 1 column 40"},
      {read_error<account::Heartbeat>, R"({"relay":true})", "missing field `linked` at line 1 column 14"},
      {read_error<account::Heartbeat>, R"({"linked":[{}]})", "missing field `user_id` at line 1 column 13"},
      {read_error<account::AccountStatus>, R"({"users":[]})", "missing field `linked` at line 1 column 12"},
  });
}

// Reads JSON as the forge command-line tools print it. Keys nobody asked for are ignored and most
// fields are optional, but a field that is present must have the right type.
TEST(ForgeRecords, GhAndGlabAnswers) {
  auto issue =
      qzt::read_ok<forge::GhIssue>(R"({"number":5,"title":"t","state":"OPEN","url":"u","id":"I_1","createdAt":"x"})");
  // Four fields are enough; the lists and strings left out become empty. The state keeps its
  // spelling, so code that compares it has to cope with both "OPEN" and "closed".
  EXPECT_EQ(issue, (forge::GhIssue{5, "t", "OPEN", "u", {}, "", {}, "", {}}));
  auto full = qzt::read_ok<forge::GhIssue>(
      R"({"number":7,"title":"t","state":"closed","url":"u","labels":[{"name":"bug","color":"f00"}],"body":"b",)"
      R"("assignees":[{"login":"ann"},{}],"updatedAt":"2024-01-02T03:04:05Z","comments":[{"author":null,"body":"c"},{},{"author":{"login":"bo"},"createdAt":"2024-01-01T00:00:00Z"}]})");
  EXPECT_EQ(full.labels.front().name, "bug");
  // An assignee without a login is kept with an empty one and not dropped, so positions in the
  // list still match the input.
  EXPECT_EQ(full.assignees[1].login, "");
  EXPECT_EQ(full.updated_at, "2024-01-02T03:04:05Z");
  // A null author reads as no author, so it must be tested before use. The empty comment object
  // after it equals a default comment.
  EXPECT_FALSE(full.comments[0].author);
  EXPECT_EQ(full.comments[1], forge::GhComment{});
  EXPECT_EQ(full.comments[2].author->login, "bo");
  EXPECT_EQ(full.comments[2].created_at, "2024-01-01T00:00:00Z");

  auto status = qzt::read_ok<forge::GhAuthStatus>(
      R"({"hosts":{"github.com":[{"login":"old","active":false},{"login":"","active":true},{"login":"ann","active":true}],"ghe.example":[{"login":"x","active":true}]}})");
  // The github.com list has an inactive account, then an active one with an empty login, then an
  // active "ann". The first two are passed over, so a result must be both active and named.
  EXPECT_EQ(forge::signed_in_login(status), "ann");
  EXPECT_FALSE(forge::signed_in_login(qzt::read_ok<forge::GhAuthStatus>(R"({"hosts":{}})")));
  // An account without the active key counts as inactive, so no login is found.
  EXPECT_FALSE(
      forge::signed_in_login(qzt::read_ok<forge::GhAuthStatus>(R"({"hosts":{"github.com":[{"login":"a"}]}})")));

  auto pr =
      qzt::read_ok<forge::GhPr>(R"({"number":3,"url":"p","statusCheckRollup":[{"state":"SUCCESS"}],"isDraft":true})");
  EXPECT_TRUE(pr.is_draft);
  // This check carries only a state; its other two strings stay empty.
  EXPECT_EQ(pr.status_check_rollup, (std::vector<forge::GhCheck>{{"", "", "SUCCESS"}}));
  EXPECT_TRUE(qzt::read_ok<forge::GhPr>(R"({"number":3,"url":"p"})").status_check_rollup.empty());
  auto mr = qzt::read_ok<forge::GlabMr>(R"({"iid":4,"web_url":"w","head_pipeline":null})");
  EXPECT_FALSE(mr.head_pipeline);
  // An empty pipeline object still counts as a pipeline, with an empty status, whereas null above
  // means there is none.
  EXPECT_EQ(qzt::read_ok<forge::GlabMr>(R"({"iid":4,"web_url":"w","head_pipeline":{}})").head_pipeline->status, "");

  // Optional here means that the key may be left out, not that it may be null: a null body or null
  // labels is an error. Numbers are strict too, so neither "5" nor 5.0 passes for an unsigned
  // integer.
  qzt::run_read_cases({
      {read_error<forge::GhIssue>, R"({"number":5,"title":"t","state":"s"})",
       "missing field `url` at line 1 column 36"},
      {read_error<forge::GhIssue>, R"({"number":5,"state":"s"})", "missing field `title` at line 1 column 24"},
      {read_error<forge::GhIssue>, R"({"number":5,"title":"t","state":"s","url":"u","body":null})",
       "invalid type: null, expected a string at line 1 column 57"},
      {read_error<forge::GhIssue>, R"({"number":5,"title":"t","state":"s","url":"u","labels":null})",
       "invalid type: null, expected a sequence at line 1 column 59"},
      {read_error<forge::GhIssue>, R"({"number":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 13"},
      {read_error<forge::GhIssue>, R"({"number":5.0})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 13"},
      {read_error<forge::GhIssue>, R"({"number":5,"title":"t","state":"s","url":"u"} {})",
       "trailing characters at line 1 column 47"},
      {read_error<std::vector<forge::GhIssue>>, R"([{"number":1,"title":"t","state":"s","url":"u","labels":[{}]}])",
       "missing field `name` at line 1 column 59"},
      {read_error<forge::GhAuthStatus>, "{}", "missing field `hosts` at line 1 column 2"},
      {read_error<forge::GlabMr>, R"({"web_url":"w"})", "missing field `iid` at line 1 column 15"},
      {read_error<forge::GhPr>, R"({"number":1})", "missing field `url` at line 1 column 12"},
  });
}

// Covers the account store and the descriptions of sign-in methods, which treat unset optional
// fields in opposite ways when written.
TEST(HarnessAuthRecords, StoreAndMethods) {
  harness_auth::AccountStore store;
  // The store writes an unset default as null. The member is called default_ because default is a
  // C++ keyword; the JSON key has no underscore.
  EXPECT_EQ(qz::json::to_text(store, qz::json::Layout::pretty), "{\n  \"default\": null,\n  \"accounts\": []\n}");
  // Either key of the store may be missing: no default reads as unset, and the next check leaves
  // out the accounts.
  EXPECT_EQ(qzt::read_ok<harness_auth::AccountStore>(R"({"accounts":[]})"), store);
  EXPECT_EQ(qzt::read_ok<harness_auth::AccountStore>(R"({"default":"held"})").default_, "held");
  store.default_ = "a-12345678";
  store.accounts.push_back({"a-12345678", "Work", "api_key", "sk-1"});
  EXPECT_EQ(
      round_trip(store),
      R"({"default":"a-12345678","accounts":[{"id":"a-12345678","name":"Work","method":"api_key","secret":"sk-1"}]})");
  // Column 47 is the closing brace of the account, not of the store. All four account fields are
  // given when writing, and the secret has no default when reading.
  EXPECT_EQ(read_error<harness_auth::AccountStore>(R"({"accounts":[{"id":"a","name":"n","method":"m"}]})"),
            "missing field `secret` at line 1 column 47");

  harness_auth::AuthMethodInfo paste{
      "api_key", harness_auth::AuthMethodKind::paste, "API key", "Paste it", std::nullopt, std::nullopt};
  // Here the unset secret label and command are left out altogether instead of being written as
  // null, so a reader must accept their absence. The next record sets both, and both keys appear.
  EXPECT_EQ(qz::json::to_text(paste), R"({"id":"api_key","kind":"paste","label":"API key","hint":"Paste it"})");
  harness_auth::AuthMethodInfo login{"device", harness_auth::AuthMethodKind::login, "Sign in", "h",
                                     "Code",   "codex login --device-auth"};
  EXPECT_EQ(
      qz::json::to_text(login),
      R"({"id":"device","kind":"login","label":"Sign in","hint":"h","secret_label":"Code","command":"codex login --device-auth"})");
}

// Mostly pins written text, because these records are answers whose key order and nulls are fixed;
// the send result is also read back, as an object and as an array.
TEST(ReviewRecords, WrittenFormsAndReading) {
  review::ReviewComment c{"rc-1", "s-1", "/w", std::nullopt, 3, 5, "new", "", "Fix", 9};
  EXPECT_EQ(
      qz::json::to_text(c),
      R"({"id":"rc-1","session_id":"s-1","checkout":"/w","path":null,"line_start":3,"line_end":5,"side":"new","excerpt":"","body":"Fix","created_at_ms":9})");
  review::ReviewChat chat{"s-2", "s-1", "Review", "codex", ids::SessionState::running, false, true, 4};
  EXPECT_EQ(qz::json::to_text(review::ReviewListResult{}), R"({"reviews":[],"origin":null})");
  // The origin is a complete chat record, not just an id, so the same chat is written out twice
  // here.
  EXPECT_EQ(
      qz::json::to_text(review::ReviewListResult{{chat}, chat}),
      R"({"reviews":[{"session_id":"s-2","origin_session_id":"s-1","title":"Review","agent_id":"codex","state":"running","archived":false,"has_findings":true,"created_at_ms":4}],)"
      R"("origin":{"session_id":"s-2","origin_session_id":"s-1","title":"Review","agent_id":"codex","state":"running","archived":false,"has_findings":true,"created_at_ms":4}})");
  EXPECT_EQ(qz::json::to_text(review::ReviewQueueRow{"s-1", 7, std::nullopt, 8}),
            R"({"session_id":"s-1","change_seq":7,"reviewed_seq":null,"changed_at_ms":8})");
  EXPECT_EQ(round_trip(review::ReviewSendResult{std::nullopt, true}), R"({"turn_id":null,"steered":true})");
  // A missing turn id reads as unset, the same value that a written null gives back.
  EXPECT_EQ(qzt::read_ok<review::ReviewSendResult>(R"({"steered":true,"x":1})"),
            (review::ReviewSendResult{std::nullopt, true}));
  // The array form goes by position, turn id first and then steered, so the order of the fields
  // matters to readers as well.
  EXPECT_EQ(qzt::read_ok<review::ReviewSendResult>(R"(["t-1",false])"), (review::ReviewSendResult{"t-1", false}));
  // Steered is required, and a one-element array fails because both positions are expected. The
  // duplicate is reported at the end of the second key, column 25, even though both values agree.
  qzt::run_read_cases({
      {read_error<review::ReviewSendResult>, R"({"turn_id":"t"})", "missing field `steered` at line 1 column 15"},
      {read_error<review::ReviewSendResult>, R"({"steered":true} x)", "trailing characters at line 1 column 17"},
      {read_error<review::ReviewSendResult>, R"(["t"])",
       "invalid length 1, expected struct ReviewSendResult with 2 elements at line 1 column 5"},
      {read_error<review::ReviewSendResult>, R"({"steered":true,"steered":true})",
       "duplicate field `steered` at line 1 column 25"},
  });
}

TEST(UsageRecords, SummaryAnswer) {
  usage::UsageSummary s;
  s.covered_agents = {"codex"};
  // A fresh summary already carries a retention of 90 days; the test does not set it.
  EXPECT_EQ(qz::json::to_text(s), R"({"rows":[],"covered_agents":["codex"],"retention_days":90})");
  usage::UsageRow row;
  // JSON has no notation for NaN, so the cost is expected as null. The row is changed before
  // push_back, which stores a copy.
  row.cost_usd = std::numeric_limits<double>::quiet_NaN();
  s.rows.push_back(row);
  EXPECT_NE(qz::json::to_text(s).find(R"("cost_usd":null,"cost_is_estimate":false)"), std::string::npos);
  // The tree writer has to treat NaN the same way as the direct writer for these texts to match.
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(s)), qz::json::to_text(s));
}
