// The credentials a paste stores: the checks of a secret, the env store's merge and reading, the held
// method, the files in a harness's own home (JSON, dotenv), and what a paste must never touch (a corrupt
// file, a symlink pointing elsewhere, another harness's store).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/temp_dir.hpp"
#include "daemon/harness/auth/paste.hpp"
#include "daemon/harness/auth/store.hpp"
#include "daemon/wire/rpc_error.hpp"

namespace qz::harness_auth {
namespace {

using qz::testing::file_mode;
using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;

// HOME and the harness home variables point into the test's folder while it runs.
class HomeGuard {
 public:
  explicit HomeGuard(const std::filesystem::path& home) {
    for (const char* v : {"HOME", "CODEX_HOME", "XDG_DATA_HOME"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A check's answer as the client reads it: "ok {secret}", or "{code} {message}".
std::string refusal_of(const Result<std::string>& a) {
  if (!a.ok()) {
    auto f = wire::into_rpc_error(a.error());
    return std::to_string(f.code) + " " + f.message;
  }
  return "ok " + *a;
}

std::string failure_text(const Result<void>& r) {
  if (r.ok()) return "ok";
  auto f = wire::into_rpc_error(r.error());
  return std::to_string(f.code) + " " + f.message;
}

TEST(HarnessSecret, ChecksInOrderForEachKind) {
  const std::string tokens =
      "secret contains characters an API key or token never has (allowed: A-Z a-z 0-9 . _ ~ + / = : -)";
  const std::string line_break =
      "secret contains a line break (a multi-line value could inject extra KEY=VALUE lines into a credential file)";
  struct Case {
    std::string secret;
    SecretKind kind;
    std::string want;
  };
  const Case cases[] = {
      {std::string(8192, 'a'), SecretKind::held_env, "ok " + std::string(8192, 'a')},
      {std::string(8193, 'a'), SecretKind::held_env, "-32602 secret is too large (8193 bytes; max 8192)"},
      {std::string(1 << 20, 'k'), SecretKind::json_key, "-32602 secret is too large (1048576 bytes; max 8192)"},
      {std::string("ab\0cd", 5), SecretKind::json_key, "-32602 secret contains a NUL byte"},
      {"tok\n", SecretKind::held_env, "-32602 " + line_break},
      {"tok\r", SecretKind::json_key, "-32602 " + line_break},
      {"tok\n", SecretKind::dotenv_key, "-32602 " + line_break},
      {"{\n \"a\": 1\n}", SecretKind::rendered_file, "ok {\n \"a\": 1\n}"},
      {" \t sk-ant-1 \t", SecretKind::held_env, "ok sk-ant-1"},
      {"   ", SecretKind::held_env, "-32602 secret is empty"},
      {"", SecretKind::json_key, "-32602 secret is empty"},
      {"a b", SecretKind::held_env, "-32602 " + tokens},
      {"a\"b", SecretKind::dotenv_key, "-32602 " + tokens},
      {"a b\"c", SecretKind::json_key, "ok a b\"c"},
      {"A-z0.9_~+/=:-", SecretKind::held_env, "ok A-z0.9_~+/=:-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal_of(validate_secret(c.secret, c.kind)), c.want) << c.secret.substr(0, 20);
}

TEST(HarnessEnvStore, MergeKeepsEveryOtherLineAndReadingSkipsForeignNames) {
  TempDir dir;
  const auto path = env_store_path(dir.path(), "claude");
  EXPECT_EQ(path, dir.path() / "harness-env" / "claude.env");
  std::filesystem::create_directories(path.parent_path());
  write_file(path, "# mine\n\nOTHER=1\nANTHROPIC_API_KEY=old");
  EXPECT_EQ(failure_text(write_env_merge(path, {{"ANTHROPIC_API_KEY", "new"}}, true)), "ok");
  EXPECT_EQ(read_file(path), "# mine\n\nOTHER=1\nANTHROPIC_API_KEY=new\n");

  // Blanks around the name and the sign: read, but a write does not match the line and appends.
  write_file(path, "  ANTHROPIC_API_KEY = abc\nPATH=/evil\n");
  EXPECT_EQ(extra_env_for(dir.path(), "claude"), (EnvList{{"ANTHROPIC_API_KEY", " abc"}}));
  EXPECT_EQ(failure_text(write_env_merge(path, {{"ANTHROPIC_API_KEY", "x"}}, true)), "ok");
  EXPECT_EQ(extra_env_for(dir.path(), "claude"), (EnvList{{"ANTHROPIC_API_KEY", " abc"}, {"ANTHROPIC_API_KEY", "x"}}));
  EXPECT_EQ(held_names(dir.path(), "claude"),
            (std::vector<std::string>{"ANTHROPIC_API_KEY", "PATH", "ANTHROPIC_API_KEY"}));

  // A store that is not UTF-8 is neither read nor overwritten.
  write_file(path, "ANTHROPIC_API_KEY=\xff\n");
  EXPECT_EQ(failure_text(write_env_merge(path, {{"ANTHROPIC_API_KEY", "y"}}, true)),
            "-32000 could not read " + path.native() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(path), "ANTHROPIC_API_KEY=\xff\n");
  EXPECT_TRUE(extra_env_for(dir.path(), "claude").empty());
}

TEST(HarnessEnvStore, AllowedVariablesAndHeldMethod) {
  EXPECT_EQ(allowed_vars(),
            (std::vector<std::string>{"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "COPILOT_GITHUB_TOKEN",
                                      "CURSOR_API_KEY", "GOOSE_MODEL", "GOOSE_PROVIDER", "OPENAI_API_KEY"}));
  TempDir dir;
  EXPECT_EQ(held_method(dir.path(), "claude"), std::nullopt);
  std::filesystem::create_directories(dir.path() / "harness-env");
  write_file(dir.path() / "harness-env" / "claude.env", "ANTHROPIC_API_KEY=a\nCLAUDE_CODE_OAUTH_TOKEN=b\n");
  EXPECT_EQ(held_method(dir.path(), "claude"), "claude_oauth_token");
  EXPECT_EQ(held_method(dir.path(), "claude-code-acp"), "claude_oauth_token");
  EXPECT_EQ(held_method(dir.path(), "codex"), std::nullopt);
}

TEST(HarnessPaste, HeldCredentialsGoToThePrivateStoreOfTheirOwner) {
  TempDir dir;
  HomeGuard home(dir.path() / "home");
  EXPECT_EQ(failure_text(store_secret(dir.path(), "claude-code-acp", "anthropic_api_key", "  sk-ant-1  ")), "ok");
  const auto store = dir.path() / "harness-env" / "claude.env";
  EXPECT_EQ(read_file(store), "ANTHROPIC_API_KEY=sk-ant-1\n");
  EXPECT_EQ(file_mode(store), 0600u);
  EXPECT_EQ(file_mode(store.parent_path()), 0700u);
  EXPECT_EQ(held_method(dir.path(), "claude"), "anthropic_api_key");

  // Goose: the second key rewrites its provider and model and keeps the first key.
  EXPECT_EQ(failure_text(store_secret(dir.path(), "goose", "anthropic_api_key", "sk-ant-2")), "ok");
  EXPECT_EQ(failure_text(store_secret(dir.path(), "goose", "openai_api_key", "sk-oai-3")), "ok");
  EXPECT_EQ(read_file(dir.path() / "harness-env" / "goose.env"),
            "ANTHROPIC_API_KEY=sk-ant-2\nGOOSE_PROVIDER=openai\nGOOSE_MODEL=gpt-4o\nOPENAI_API_KEY=sk-oai-3\n");
  EXPECT_EQ(held_method(dir.path(), "goose"), "anthropic_api_key");
  // No temporary file is left beside the stores.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "harness-env"))
    EXPECT_EQ(e.path().filename().native().find(".qz-tmp-"), std::string::npos) << e.path();

  EXPECT_EQ(failure_text(clear_held(dir.path(), "claude-code-acp")), "ok");
  EXPECT_FALSE(std::filesystem::exists(store));
  EXPECT_EQ(failure_text(clear_held(dir.path(), "claude")), "ok");  // nothing held is no failure
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "harness-env" / "goose.env"));
}

TEST(HarnessPaste, HomeFilesKeepWhatIsThereAndRefuseWhatTheyCannotRead) {
  TempDir dir;
  const auto home_dir = dir.path() / "home";
  HomeGuard home(home_dir);
  const auto codex_auth = home_dir / ".codex" / "auth.json";
  std::filesystem::create_directories(codex_auth.parent_path());
  write_file(codex_auth, R"({"tokens":{"a":1},"OPENAI_API_KEY":null,"z":true})");
  EXPECT_EQ(failure_text(store_secret(dir.path(), "codex", "openai_api_key", "sk-1")), "ok");
  EXPECT_EQ(read_file(codex_auth),
            "{\n  \"tokens\": {\n    \"a\": 1\n  },\n  \"OPENAI_API_KEY\": \"sk-1\",\n  \"z\": true\n}\n");

  for (const std::string bad : {"[1,2]", ""}) {
    write_file(codex_auth, bad);
    const auto stored = store_secret(dir.path(), "codex", "openai_api_key", "sk-2");
    ASSERT_FALSE(stored.ok());
    const auto f = wire::into_rpc_error(stored.error());
    EXPECT_EQ(f.code, -32000);
    EXPECT_TRUE(f.message.starts_with("refusing to overwrite " + codex_auth.native())) << f.message;
    EXPECT_EQ(f.message.find("sk-2"), std::string::npos);
    EXPECT_EQ(read_file(codex_auth), bad);
  }

  // OpenCode keeps a provider object; CODEX_HOME moves Codex's file.
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  EXPECT_EQ(failure_text(store_secret(dir.path(), "opencode", "openrouter_api_key", "or-1")), "ok");
  EXPECT_EQ(read_file(dir.path() / "xdg" / "opencode" / "auth.json"),
            "{\n  \"openrouter\": {\n    \"type\": \"api\",\n    \"key\": \"or-1\"\n  }\n}\n");
  // Qwen's dotenv file in the home.
  EXPECT_EQ(failure_text(store_secret(dir.path(), "qwen-code", "openai_api_key", "sk-q")), "ok");
  EXPECT_EQ(read_file(home_dir / ".qwen" / ".env"), "OPENAI_API_KEY=sk-q\n");
}

TEST(HarnessPaste, ASymlinkedStoreIsReplacedAndItsTargetLeftAlone) {
  TempDir dir;
  HomeGuard home(dir.path() / "home");
  const auto outside = dir.path() / "outside.txt";
  write_file(outside, "precious\n");
  std::filesystem::create_directories(dir.path() / "harness-env");
  std::filesystem::create_symlink(outside, dir.path() / "harness-env" / "cursor-agent.env");
  EXPECT_EQ(failure_text(store_secret(dir.path(), "cursor-agent", "cursor_api_key", "cur-1")), "ok");
  EXPECT_EQ(read_file(outside), "precious\n");
  EXPECT_EQ(extra_env_for(dir.path(), "cursor-agent"), (EnvList{{"CURSOR_API_KEY", "cur-1"}}));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "harness-env" / "cursor-agent.env"));
  EXPECT_EQ(file_mode(dir.path() / "harness-env" / "cursor-agent.env"), 0600u);
}

TEST(HarnessPaste, RefusalsNameTheValuesButNeverTheSecret) {
  TempDir dir;
  HomeGuard home(dir.path() / "home");
  const std::string ids =
      "codex, claude, opencode, claude-code-acp, github-copilot, cursor-agent, goose, qwen-code, auggie, kimi-cli";
  struct Case {
    const char* harness;
    const char* method;
    std::string secret;
    std::string want;
  };
  const Case cases[] = {
      {"nope", "x", "s3cr3t", "-32602 unknown harness `nope` (expected one of: " + ids + ")"},
      {"claude", "api", "s3cr3t",
       "-32602 unknown auth method `api` for harness `claude` (expected one of: claude_oauth_token, "
       "anthropic_api_key)"},
      {"codex", "device_auth", "s3cr3t",
       "-32602 auth method `device_auth` for `codex` is a login flow, not a paste method — start it with "
       "harness.auth_login"},
      {"claude", "anthropic_api_key", "s3cr3t\nEVIL=1",
       "-32602 secret contains a line break (a multi-line value could inject extra KEY=VALUE lines into a credential "
       "file)"},
      {"claude", "anthropic_api_key", "s3cr3t\"x",
       "-32602 secret contains characters an API key or token never has (allowed: A-Z a-z 0-9 . _ ~ + / = : -)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(store_secret(dir.path(), c.harness, c.method, c.secret)), c.want);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "harness-env"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home"));
}

}  // namespace
}  // namespace qz::harness_auth
