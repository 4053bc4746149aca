// The usage, file, issue and capabilities methods through a running daemon's socket, against a chat the
// daemon finds at start-up.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/server/stored_chat.hpp"
#include "core/db/usage.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using testing::connect_unix;
using testing::exchange_line;
using testing::ServeProcess;
using testing::TempDir;

// Seeds a data folder and a small project, starts a daemon on them, and compares its replies to
// JSON requests, mostly as exact text. The fixture writes its records before a daemon starts, and
// this id ties the stored chat, its usage sample and the requests together. Requests within a test
// share one daemon, so a setting stored or a folder made by one shows up in the replies to later
// ones.
constexpr const char* kToolsChat = "s-7a1d5c2e-3b9f-4e60-8c14-d2f5a6b7c8e9";

// One request line and its whole reply. The reply is compared as text, so member order, spacing
// and the echoed `id` all count.
struct ToolCase {
  std::string request;
  std::string reply;
};

// Members are initialised in declaration order before the constructor body runs: `tmp` has to stay
// ahead of `data` and `project`, which are built from it, and `at` ahead of `at_text`.
class MachineToolsServe : public ::testing::Test {
 protected:
  // Creates the folders first, then the chat, then a usage sample under the same chat id. The
  // tests start their daemon after this body has returned, so it finds the records already on
  // disk.
  MachineToolsServe() {
    fs::create_directories(project / "src");
    for (const char* f : {"main.rs", "src/main.rs", "main_window.rs", "domain.rs"}) std::ofstream(project / f) << "x";
    // fs::canonical throws on a missing path, so this follows the folder creation. The resolved
    // form is what the chat, the sample and the expected replies then share.
    project = fs::canonical(project);
    testing::seed_stored_chat(data, kToolsChat, project);
    auto db = core::db::Db::open(data / "qz.sqlite3");
    EXPECT_TRUE(db.ok());
    core::db::UsageTotals spent;
    spent.tokens = 30;
    spent.input = 10;
    spent.output = 20;
    // With 3 here, the summary row is expected to name `input` and `output` as the reported kinds.
    spent.reported_kinds = 3;
    EXPECT_TRUE(core::db::UsageStore(*db).record_usage(kToolsChat, "claude", project.string(), "opus", at, spent).ok());
  }

  // Sends the cases in order over one connection, then expects exit status 0 after SIGTERM. A
  // failed ASSERT returns from this function alone, so statements after `run` in a test still
  // execute.
  void run(const std::vector<ToolCase>& cases) {
    ServeProcess daemon(data);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
    int fd = connect_unix(data / "qz.sock");
    ASSERT_GE(fd, 0);
    for (const auto& c : cases) EXPECT_EQ(exchange_line(fd, c.request), c.reply) << c.request;
    ::close(fd);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }

  // An hour ago: the daemon keeps 90 days of samples.
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      3'600'000;
  // Used in both requests and replies, so the range bounds match the stored stamp to the
  // millisecond.
  const std::string at_text = std::to_string(at);
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path project = tmp / "proj";
};

// The row for an ungrouped summary with no samples in range: the token counts and `last_ms` are 0,
// while details that can't be known are null.
const std::string kEmptyUsageRow =
    R"({"day_ms":null,"agent_id":null,"project":null,"session_id":null,"title":null,"model":null,"tokens":0,)"
    R"("input":0,"output":0,"cache_read":0,"cache_write":0,"reasoning_tokens":null,"token_breakdown_complete":null,)"
    R"("token_kinds_reported":null,"token_costs":null,"cost_usd":null,"cost_is_estimate":false,"last_ms":0})";
// Follows the rows in each successful summary; callers add the comma before it and the closing
// braces after it.
const std::string kCoveredAgents = R"("covered_agents":["codex","claude","opencode"],"retention_days":90)";

// The settings start as true/false and request 2 turns them to false/true. The positional `[true]`
// in request 3 sets the first switch and leaves the second true; the null in request 4 counts as
// absent, so that switch stays true again. Request 5 reads the result back and ignores its unknown
// parameter. `continue_at_reset` itself is required and must be a boolean.
TEST_F(MachineToolsServe, UsageSettingsAreStoredAndReadBack) {
  run({
      {R"({"id":1,"method":"usage.settings"})",
       R"({"id":1,"result":{"continue_at_reset":true,"switch_accounts_on_limit":false}})"},
      {R"({"id":2,"method":"usage.set_settings","params":{"continue_at_reset":false,"switch_accounts_on_limit":true}})",
       R"({"id":2,"result":{"continue_at_reset":false,"switch_accounts_on_limit":true}})"},
      // An absent switch keeps the one in effect.
      {R"({"id":3,"method":"usage.set_settings","params":[true]})",
       R"({"id":3,"result":{"continue_at_reset":true,"switch_accounts_on_limit":true}})"},
      {R"({"id":4,"method":"usage.set_settings","params":{"continue_at_reset":false,"switch_accounts_on_limit":null}})",
       R"({"id":4,"result":{"continue_at_reset":false,"switch_accounts_on_limit":true}})"},
      {R"({"id":5,"method":"usage.settings","params":{"ignored":1}})",
       R"({"id":5,"result":{"continue_at_reset":false,"switch_accounts_on_limit":true}})"},
      {R"({"id":6,"method":"usage.set_settings"})",
       R"({"id":6,"error":{"code":-32602,"message":"invalid params: missing field `continue_at_reset`"}})"},
      {R"({"id":7,"method":"usage.set_settings","params":{"continue_at_reset":"no"}})",
       R"({"id":7,"error":{"code":-32602,"message":"invalid params: invalid type: string \"no\", expected a boolean"}})"},
  });
}

// Ranges are half-open: [0, at) misses the sample and [at, at + 1) holds it. With nothing in
// range, an empty `group_by` still yields one zero row, while grouping by day yields none. A range
// of 5 to 5 is refused as empty. Named params may leave out the UTC offset, as requests 1 to 4 do,
// but the positional form needs all four elements.
TEST_F(MachineToolsServe, UsageSummaryTotalsTheRecordedSamples) {
  // Grouping by session fills in the agent, project and title but leaves `day_ms` and `model`
  // null, even though the sample was recorded with a model.
  const std::string chat_row =
      R"({"day_ms":null,"agent_id":"claude","project":")" + project.string() + R"(","session_id":")" + kToolsChat +
      R"(","title":"proj","model":null,"tokens":30,"input":10,"output":20,"cache_read":0,"cache_write":0,)"
      R"("reasoning_tokens":null,"token_breakdown_complete":false,"token_kinds_reported":["input","output"],)"
      R"("token_costs":null,"cost_usd":null,"cost_is_estimate":false,"last_ms":)" +
      at_text + "}";
  // A sample stamped at the range's end is not in it; one stamped at its start is.
  run({
      {R"({"id":1,"method":"usage.summary","params":{"from_ms":0,"to_ms":)" + at_text + R"(,"group_by":[]}})",
       R"({"id":1,"result":{"rows":[)" + kEmptyUsageRow + "]," + kCoveredAgents + "}}"},
      {R"({"id":2,"method":"usage.summary","params":{"from_ms":0,"to_ms":)" + at_text + R"(,"group_by":["day"]}})",
       R"({"id":2,"result":{"rows":[],)" + kCoveredAgents + "}}"},
      {R"({"id":3,"method":"usage.summary","params":{"from_ms":)" + at_text + R"(,"to_ms":)" + std::to_string(at + 1) +
           R"(,"group_by":["session"]}})",
       R"({"id":3,"result":{"rows":[)" + chat_row + "]," + kCoveredAgents + "}}"},
      {R"({"id":4,"method":"usage.summary","params":{"from_ms":5,"to_ms":5,"group_by":[]}})",
       R"({"id":4,"error":{"code":-32602,"message":"to_ms must be after from_ms"}})"},
      {R"({"id":5,"method":"usage.summary","params":[0,1,[],841]})",
       R"({"id":5,"error":{"code":-32602,"message":"utc_offset_min is out of range"}})"},
      {R"({"id":6,"method":"usage.summary","params":[0,1]})",
       R"({"id":6,"error":{"code":-32602,"message":"invalid params: invalid length 2, expected struct UsageSummaryParams with 4 elements"}})"},
      {R"({"id":7,"method":"usage.summary"})",
       R"({"id":7,"error":{"code":-32602,"message":"invalid params: missing field `from_ms`"}})"},
  });
}

// Either a chat or a folder selects where to search, and exactly one must be given. Request 4
// names an unknown chat as well as a folder and gets the "not both" error, so that check comes
// before the lookup. Request 7 is one byte over the 512-byte limit.
TEST_F(MachineToolsServe, FileSearchOfAChatOrAFolder) {
  // All four names contain "main", so the order shows the ranking: the exact name at the top, the
  // same name in a subfolder, a name that starts with it, then one with it inside a word. The
  // upper-case query expects the same list.
  const std::string found = R"("files":[{"path":"main.rs"},{"path":"src/main.rs"},{"path":"main_window.rs"},)"
                            R"({"path":"domain.rs"}],"truncated":false})";
  // Exists but is a regular file, so request 6 reaches the directory check and not a missing path.
  const std::string file = (project / "main.rs").string();
  run({
      {R"({"id":1,"method":"fs.search","params":{"session_id":")" + std::string(kToolsChat) + R"(","query":"main"}})",
       R"({"id":1,"result":{"workspace_path":")" + project.string() + R"(",)" + found + "}"},
      {R"({"id":2,"method":"fs.search","params":{"workspace_path":")" + project.string() + R"(","query":"MAIN"}})",
       R"({"id":2,"result":{"workspace_path":")" + project.string() + R"(",)" + found + "}"},
      {R"({"id":3,"method":"fs.search","params":{"query":"main"}})",
       R"({"id":3,"error":{"code":-32602,"message":"fs.search requires session_id or workspace_path"}})"},
      {R"({"id":4,"method":"fs.search","params":{"session_id":"s-none","workspace_path":"/","query":"x"}})",
       R"({"id":4,"error":{"code":-32602,"message":"fs.search accepts session_id or workspace_path, not both"}})"},
      // The chat is looked up before the query's length.
      {R"({"id":5,"method":"fs.search","params":{"session_id":"s-none","query":")" + std::string(600, 'q') + R"("}})",
       R"({"id":5,"error":{"code":-32001,"message":"unknown session s-none"}})"},
      {R"({"id":6,"method":"fs.search","params":{"workspace_path":")" + file + R"(","query":"x"}})",
       R"({"id":6,"error":{"code":-32602,"message":"workspace_path is not a directory: )" + file + R"("}})"},
      {R"({"id":7,"method":"fs.search","params":{"workspace_path":")" + project.string() + R"(","query":")" +
           std::string(513, 'q') + R"("}})",
       R"({"id":7,"error":{"code":-32602,"message":"query exceeds 512 bytes"}})"},
      {R"({"id":8,"method":"fs.search","params":{"workspace_path":"/"}})",
       R"({"id":8,"error":{"code":-32602,"message":"invalid params: missing field `query`"}})"},
  });
}

// Listings hold folders and leave out files such as main.rs. Creating a folder answers with the
// listing of the new folder, and " Alpha " is trimmed to "Alpha", which is why request 5 collides
// with it. The second listing puts Alpha ahead of src.
TEST_F(MachineToolsServe, FolderPickerListsAndMakesFolders) {
  const std::string p = project.string();
  // The reply to request 5 uses the raw string delimiter `x` because its text contains `)"`, which
  // would end a plain raw string early.
  run({
      {R"({"id":1,"method":"fs.list","params":[")" + p + R"("]})",
       R"({"id":1,"result":{"path":")" + p + R"(","parent":")" + project.parent_path().string() +
           R"(","dirs":[{"name":"src","path":")" + p + R"(/src"}]}})"},
      {R"({"id":2,"method":"fs.mkdir","params":{"parent":")" + p + R"(","name":" Alpha "}})",
       R"({"id":2,"result":{"path":")" + p + R"(/Alpha","parent":")" + p + R"(","dirs":[]}})"},
      {R"({"id":3,"method":"fs.list","params":{"path":")" + p + R"("}})",
       R"({"id":3,"result":{"path":")" + p + R"(","parent":")" + project.parent_path().string() +
           R"(","dirs":[{"name":"Alpha","path":")" + p + R"(/Alpha"},{"name":"src","path":")" + p + R"(/src"}]}})"},
      {R"({"id":4,"method":"fs.mkdir","params":{"parent":")" + p + R"(","name":"../x"}})",
       R"({"id":4,"error":{"code":-32602,"message":"invalid folder name: \"../x\""}})"},
      {R"({"id":5,"method":"fs.mkdir","params":{"parent":")" + p + R"(","name":"Alpha"}})",
       R"({"id":5,"error":{"code":-32011,"message":")" + p + R"x(/Alpha: File exists (os error 17)"}})x"},
      {R"({"id":6,"method":"issue.get","params":{"path":")" + p + R"("}})",
       R"({"id":6,"error":{"code":-32602,"message":"invalid params: missing field `number`"}})"},
      {R"({"id":7,"method":"issue.nope"})",
       R"({"id":7,"error":{"code":-32601,"message":"unknown method: issue.nope"}})"},
  });
  // "../x" under the project would land beside it, so this looks there to confirm that the refused
  // request created nothing.
  EXPECT_FALSE(fs::exists(project.parent_path() / "x"));
}

// Talks to the daemon directly instead of through `run`, because the first reply is matched by
// fragments and not as a whole.
TEST_F(MachineToolsServe, CapabilitiesOfAStoredChat) {
  ServeProcess daemon(data);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  int fd = connect_unix(data / "qz.sock");
  ASSERT_GE(fd, 0);
  // Without a live harness: nothing offered, but a stopped Claude chat can still be forked.
  const std::string reply = exchange_line(
      fd, R"({"id":1,"method":"capabilities.get","params":{"session_id":")" + std::string(kToolsChat) + R"("}})");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(reply.rfind(R"({"id":1,"result":{"capabilities":{)", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"("fork":true)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("models":[])"), std::string::npos) << reply;
  // Request 4 has both an unknown chat and an unknown field, and the field error wins: params are
  // validated before the chat is looked up.
  const ToolCase refusals[] = {
      {R"({"id":2,"method":"capabilities.get","params":{"session_id":"s-none"}})",
       R"({"id":2,"error":{"code":-32001,"message":"unknown session s-none"}})"},
      {R"({"id":3,"method":"capabilities.get"})",
       R"({"id":3,"error":{"code":-32602,"message":"invalid params: missing field `session_id`"}})"},
      {R"({"id":4,"method":"capabilities.get","params":{"session_id":"s-none","x":1}})",
       R"({"id":4,"error":{"code":-32602,"message":"invalid params: unknown field `x`, expected `session_id`"}})"},
  };
  for (const auto& c : refusals) EXPECT_EQ(exchange_line(fd, c.request), c.reply) << c.request;
  ::close(fd);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
