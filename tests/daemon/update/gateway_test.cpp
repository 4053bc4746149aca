// The daemon's side of self-update: starting an updater for a client, its status, and uploaded binaries.

#include <gtest/gtest.h>

#include "daemon/cli/service/service.hpp"
#include "daemon/update/gateway.hpp"
#include "daemon/update/status.hpp"
#include "daemon/update/world.hpp"
#include "daemon/rpc/gateway/gateway.hpp"
#include "protocol/params/git_push_update.hpp"
#include "support/json/json.hpp"

namespace qz::update::testing {
namespace {

namespace gw = gateway;
namespace pp = protocol::params;

// Calls the gateway functions directly, without a server or a connection. Each test gets its own
// world, whose context becomes the environment passed to the calls, and then changes the parts it
// is about.
class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken first, since the lines below override single fields of it.
    env.ctx = world.context();
    env.ctx.own_version = "0.1.1+b5.abc";
    env.ctx.own_package = "0.1.1";
    // The updater the daemon starts: a stand-in that exits, so no test installs anything.
    env.ctx.self_exe = "/bin/true";
  }
  // Gives the world an installed service. Tests that expect an update to start or an upload to be
  // taken call this first, because a daemon that no service runs refuses. A failed assertion here
  // leaves only this helper, not the test that called it.
  void install_unit() {
    service::Where w;
    w.unit_dir = world.unit_dir();
    w.data_dir = world.data;
    w.data_dir_env = world.data.native();
    w.dry_run = true;
    ASSERT_TRUE(service::install(w, kQz).ok());
  }
  // A call's error and value as a client reads them.
  template <class T>
  static wire::RpcError err(const Result<T>& a) {
    // A success gives a default error, so a test expecting a refusal fails on its comparison
    // instead of reading an error that is not there.
    return a.ok() ? wire::RpcError{} : rpc::gateway::rpc_error(a.error());
  }
  template <class T>
  static json::Value val(const Result<T>& a) {
    // A failure gives a default value, so the result is not dereferenced when it holds none.
    return a.ok() ? json::to_tree(*a) : json::Value();
  }
  // Declared before the environment so that it is built first and destroyed last, as the context
  // in the environment is made from it.
  World world;
  gw::Env env;
};

TEST_F(Gateway, UpdateStatusWithoutAnyUpdateIsNone) {
  auto a = gw::update_status(world.data);
  EXPECT_EQ(val(a).dump(),
            "{\"state\":\"none\",\"target_version\":null,\"message\":null,\"log_tail\":[],\"finished_at_ms\":null}");
  std::string log;
  for (int i = 1; i <= 25; ++i) log += "line " + std::to_string(i) + "\r\n";
  spit(world.data / "logs" / "update.log", log + "last");
  auto tail = val(gw::update_status(world.data))["log_tail"];
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(tail[0], "line 7");
  EXPECT_EQ(tail[19], "last");
}

TEST_F(Gateway, UpdateChecksItsVersionBeforeAnything) {
  // Spaces and a small leading v are stripped, leaving 0.1.1, the running package. The answer is
  // "current" although no service is installed here, so this check comes before the one for the
  // service.
  EXPECT_EQ(val(gw::update(env, {" v0.1.1 ", false})).dump(), "{\"status\":\"current\"}");
  auto bad = err(gw::update(env, {"1.2", false}));
  EXPECT_EQ(bad.code, -32602);
  EXPECT_EQ(bad.message.rfind("invalid params: version \"1.2\": ", 0), 0u) << bad.message;
  // Only the small v is accepted as a prefix; a capital one makes the version invalid.
  EXPECT_EQ(err(gw::update(env, {"V0.1.2", false})).code, -32602);
  // A daemon no service runs refuses and writes nothing.
  auto fg = err(gw::update(env, {"0.1.2", false}));
  // A different code from the invalid versions above: the request is well formed, but the state of
  // the daemon rules it out.
  EXPECT_EQ(fg.code, -32006);
  EXPECT_NE(fg.message.find("running in the foreground"), std::string::npos);
  EXPECT_FALSE(fsys::exists(world.data / "update-status.json"));
  EXPECT_FALSE(fsys::exists(world.data / "logs" / "update.log"));
}

TEST_F(Gateway, RunningTurnsRefuseUnlessAskedToWaitAndTheStartIsRecorded) {
  install_unit();
  // Two of the three count as active: a chat waiting for an action does, an idle one does not. The
  // refusal lists state, id and title, padding "running" to the width of "requires_action" so the
  // ids line up.
  env.chats = {{"a", "one", "running"}, {"b", "two", "requires_action"}, {"c", "three", "idle"}};
  auto busy = err(gw::update(env, {"0.1.2", false}));
  EXPECT_EQ(busy.code, -32006);
  EXPECT_EQ(busy.message, "2 turns active — retry with when_idle to update once they finish, or wait\n"
                          "  running          a  one\n"
                          "  requires_action  b  two");
  // The same chats are still active, but asking to wait is enough to be accepted. The call answers
  // at once and leaves the waiting to the updater through --when-idle.
  auto started = gw::update(env, {"0.1.2+b9", true});
  ASSERT_TRUE(started.ok()) << err(started).message;
  EXPECT_EQ(val(started)["status"], "started");
  EXPECT_EQ(slurp(world.data / "logs" / "update.log"),
            "gateway.update: /bin/true self-update --version 0.1.2+b9 --when-idle\n");
  auto rec = update_status::read(world.data);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, update_status::State::running);
  EXPECT_EQ(rec->target_version, "0.1.2+b9");
  // A second start finds the first one running.
  EXPECT_EQ(err(gw::update(env, {"0.1.3", true})).message, "another qz update is already in progress");
}

TEST_F(Gateway, UploadBeginChecksItsParams) {
  install_unit();
  const std::string sha(64, 'a');
  struct Case {
    pp::GatewayUploadBeginParams p;
    std::int64_t code;
    std::string message;
  };
  // Each case spoils one field of otherwise acceptable params. The second size is one byte over 1
  // GiB (1073741824), and the short checksum lacks one digit. A blank signature is treated like a
  // missing one: both are refusals by the gateway, not invalid params.
  const Case cases[] = {
      {{0, sha, "0.1.2", "sig"}, -32602, "invalid params: size must be between 1 byte and 1 GiB"},
      {{1073741825, sha, "0.1.2", "sig"}, -32602, "invalid params: size must be between 1 byte and 1 GiB"},
      {{10, std::string(63, 'a'), "0.1.2", "sig"}, -32602, "invalid params: sha256 must be 64 hex digits"},
      {{10, sha, "0.1", "sig"}, -32602, "invalid params: version must be a qz version"},
      {{10, sha, "0.1.2 b", "sig"}, -32602, "invalid params: version must be a qz version"},
      {{10, sha, "0.1.2", std::string(4097, 's')},
       -32602,
       "invalid params: signature is not a minisign signature (too long)"},
      {{10, sha, "0.1.2", "   "},
       -32006,
       "this gateway only installs signed qz binaries — the upload carries no signature"},
      {{10, sha, "0.1.2", std::nullopt},
       -32006,
       "this gateway only installs signed qz binaries — the upload carries no signature"},
  };
  for (const auto& c : cases) {
    auto a = gw::upload_begin(env, c.p);
    ASSERT_TRUE(!a.ok()) << c.message;
    EXPECT_EQ(err(a).code, c.code);
    EXPECT_EQ(err(a).message, c.message);
  }
  // Exactly 1 GiB is still allowed, and the checksum may have spaces around it and capital digits.
  auto upper = gw::upload_begin(env, {1073741824, "  " + std::string(64, 'A') + " ", "0.1.2", "sig"});
  EXPECT_TRUE(upper.ok());
}

TEST_F(Gateway, ChunksArriveInOrderUpToTheAnnouncedSize) {
  install_unit();
  // The checksum only needs the right shape, as this upload never becomes complete and is never
  // compared with it.
  auto id = val(gw::upload_begin(env, {10, std::string(64, 'a'), "0.1.2", "sig"}))["upload_id"].get<std::string>();
  // The answer is the running total, not the size of the chunk: 3 here, then 3 + 5 = 8.
  EXPECT_EQ(val(gw::upload_chunk(env, {id, 0, text::base64_encode(std::string_view("abc"))}))["received"], 3);
  EXPECT_EQ(val(gw::upload_chunk(env, {id, 3, text::base64_encode(std::string_view("defgh"))}))["received"], 8);
  // A chunk must begin exactly where the received bytes end, so sending offset 3 again is refused
  // rather than overwriting.
  EXPECT_EQ(err(gw::upload_chunk(env, {id, 3, "YWJj"})).message, "invalid params: offset 3 but 8 bytes received");
  // The text decodes to 3 bytes, and 8 + 3 = 11 is more than the 10 announced.
  EXPECT_EQ(err(gw::upload_chunk(env, {id, 8, "YWJj"})).message, "invalid params: more than the 10 bytes announced");
  // One byte in base64 needs the padding "==", which is left out here.
  EXPECT_EQ(err(gw::upload_chunk(env, {id, 8, "YQ"})).message.rfind("invalid params: data is not base64", 0), 0u);
  EXPECT_EQ(err(gw::install_upload(env, {id, false, false})).message,
            "invalid params: upload incomplete (8 of 10 bytes)");
  // The refused chunks and the early install left the 8 bytes already received as they were.
  EXPECT_EQ(slurp(world.bin() / "qz.upload.gz"), "abcdefgh");
  auto other = val(gw::upload_begin(env, {10, std::string(64, 'a'), "0.1.2", "sig"}))["upload_id"].get<std::string>();
  // Offset and data would fit, with 8 + 1 = 9 bytes, so the refusal comes from the id alone:
  // beginning a second upload ended the first.
  EXPECT_EQ(err(gw::upload_chunk(env, {id, 8, "YQ=="})).message,
            "invalid params: no such upload (another replaced it, or the gateway restarted)");
  EXPECT_NE(other, id);
}

// An AddressSanitizer build of qz is over a gigabyte, past what the gateway unzips.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kQzTooLargeToUpload = true;
#else
constexpr bool kQzTooLargeToUpload = false;
#endif
// Shown by the tests that upload a real build when they skip; the one that sends four bytes which
// are not gzip runs in either build.
constexpr const char* kTooLarge = "an AddressSanitizer build of qz is larger than the 512 MiB an upload may unzip to";

class Uploads : public Gateway {
 protected:
  // Uploads `binary` gzip-compressed in two pieces with the signature `key` makes; the install's answer.
  // Stripped and lightly compressed, as the releases are: still a real build, a third of the bytes to sign,
  // hash, pack and unpack.
  Result<protocol::gateway::GatewayUpdateAnswer> upload(const fsys::path& binary, const std::string& version,
                                                        const std::string& key, std::string sha = "",
                                                        bool allow_downgrade = false) {
    auto copy = world.tmp.path() / "upload" / "qz";
    fsys::create_directories(copy.parent_path());
    fsys::remove(copy);
    // Stripping comes before signing and hashing, since both must cover the exact bytes the
    // gateway gets when it unzips the upload.
    auto stripped = sh("objcopy --strip-all " + q(binary) + " " + q(copy));
    EXPECT_EQ(stripped.exit_code, 0) << stripped.err;
    World::sign(copy, key, false);
    auto sig = slurp(fsys::path(copy.native() + ".minisig"));
    // A caller can pass a checksum of its own to make it wrong; otherwise the true one is
    // computed.
    if (sha.empty()) sha = std::string(text::trim(sh("sha256sum " + q(copy) + " | cut -d' ' -f1").out));
    // The command echoes the path it wrote. Cutting at the length of the copy's path plus 3 for
    // ".gz" drops the line feed after it.
    auto gz = slurp(fsys::path(sh("gzip -1 -c " + q(copy) + " > " + q(copy) + ".gz && echo " + q(copy) + ".gz")
                                   .out.substr(0, copy.native().size() + 3)));
    // The size is that of the compressed bytes to be sent, while the checksum and signature belong
    // to the uncompressed binary.
    auto begun = gw::upload_begin(env, {gz.size(), sha, version, sig});
    if (!begun.ok()) return std::move(begun).error();
    auto id = val(begun)["upload_id"].get<std::string>();
    // Rounds down, so with an odd size the second piece is one byte longer: 7 bytes go as 3 and 4.
    // Its offset equals what the first piece delivered, as the gateway requires.
    auto half = gz.size() / 2;
    EXPECT_TRUE(gw::upload_chunk(env, {id, 0, text::base64_encode(std::string_view(gz).substr(0, half))}).ok());
    EXPECT_TRUE(gw::upload_chunk(env, {id, half, text::base64_encode(std::string_view(gz).substr(half))}).ok());
    return gw::install_upload(env, {id, false, allow_downgrade});
  }
};

TEST_F(Uploads, ASignedBuildGoesToTheUpdater) {
  if (kQzTooLargeToUpload) GTEST_SKIP() << kTooLarge;
  install_unit();
  auto a = upload(kQzNext, kNextVersion, "test");
  ASSERT_TRUE(a.ok()) << err(a).message;
  EXPECT_EQ(val(a)["status"], "started");
  // The unpacked binary stays because the updater is given its path; the compressed copy is no
  // longer needed.
  EXPECT_TRUE(fsys::exists(world.bin() / "qz.upload"));
  EXPECT_FALSE(fsys::exists(world.bin() / "qz.upload.gz"));
  EXPECT_EQ(slurp(world.data / "logs" / "update.log"),
            "gateway.update: /bin/true self-update --artifact " + (world.bin() / "qz.upload").native() + "\n");
}

TEST_F(Uploads, RefusalsAreRecordedForClients) {
  if (kQzTooLargeToUpload) GTEST_SKIP() << kTooLarge;
  install_unit();
  struct Case {
    std::string key, version;
    std::string message_start;
  };
  // The first upload is signed with another key. The second has a good signature but announces a
  // version that the binary itself does not report.
  const Case cases[] = {
      {"other", kNextVersion, "the uploaded qz was refused: signature check failed for "},
      {"test", "0.1.2+b2.feed", "the uploaded qz reports " + kNextVersion + ", not 0.1.2+b2.feed"},
  };
  for (const auto& c : cases) {
    auto a = upload(kQzNext, c.version, c.key);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(err(a).code, -32000);
    EXPECT_EQ(err(a).message.rfind(c.message_start, 0), 0u) << err(a).message;
    EXPECT_FALSE(fsys::exists(world.bin() / "qz.upload"));
    auto rec = update_status::read(world.data);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->state, update_status::State::failed);
    // The record repeats the error word for word, so a client that asks for the status later
    // learns the same reason.
    EXPECT_EQ(rec->message, err(a).message);
    // The comparison is exact on the second pass too, so the log holds only the latest attempt and
    // not the first refusal.
    EXPECT_EQ(slurp(world.data / "logs" / "update.log"), "gateway.install_upload: " + err(a).message + "\n");
  }
  // Older than the running build: refused unless asked.
  env.ctx.own_version = "0.1.2+b9.abc";
  auto older = upload(kQzNext, kNextVersion, "test");
  EXPECT_NE(err(older).message.find("is older than the one running (0.1.2+b9.abc)"), std::string::npos)
      << err(older).message;
  // The same build is accepted once a downgrade is allowed, and the failed record left by earlier
  // refusals does not block the start. The empty checksum makes the helper compute the real one.
  EXPECT_EQ(val(upload(kQzNext, kNextVersion, "test", "", true))["status"], "started");
}

TEST_F(Uploads, AChecksumMismatchLeavesNothingBehind) {
  if (kQzTooLargeToUpload) GTEST_SKIP() << kTooLarge;
  install_unit();
  // Sixty-four zeros have the right shape, so the upload is accepted at its beginning and the
  // mismatch is found only when installing.
  auto a = upload(kQzNext, kNextVersion, "test", std::string(64, '0'));
  EXPECT_EQ(err(a).message, "the uploaded binary does not match its checksum — send it again");
  EXPECT_FALSE(fsys::exists(world.bin() / "qz.upload"));
  EXPECT_FALSE(fsys::exists(world.bin() / "qz.upload.gz"));
  // Unlike a bad signature or a wrong version, a mismatch leaves no status record; the client is
  // simply told to send the bytes again.
  EXPECT_FALSE(fsys::exists(world.data / "update-status.json"));
}

TEST_F(Uploads, NotGzipIsRefused) {
  install_unit();
  // The made-up checksum and signature do not matter, because unzipping fails before either could
  // be the reason.
  auto id = val(gw::upload_begin(env, {4, std::string(64, 'a'), "0.1.2", "sig"}))["upload_id"].get<std::string>();
  EXPECT_TRUE(gw::upload_chunk(env, {id, 0, text::base64_encode(std::string_view("abcd"))}).ok());
  auto a = err(gw::install_upload(env, {id, false, false}));
  EXPECT_EQ(a.message.rfind("the upload is not valid gzip: ", 0), 0u) << a.message;
  // The failed install used up the upload, so trying again takes a new upload_begin and a new id.
  EXPECT_EQ(err(gw::install_upload(env, {id, false, false})).message,
            "invalid params: no such upload (another replaced it, or the gateway restarted)");
}

}  // namespace
}  // namespace qz::update::testing
