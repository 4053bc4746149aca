#include "telemetry/scrub.hpp"

#include <gtest/gtest.h>

namespace {

using qz::telemetry::LocalNames;
using qz::telemetry::relative_source;
using qz::telemetry::scrub_text;

LocalNames names() { return LocalNames::from("/Users/someone/", "buildbox.example.com"); }

TEST(Scrub, LocalNamesDerivation) {
  auto n = names();
  EXPECT_EQ(n.home, "/Users/someone");
  EXPECT_EQ(n.user, "someone");
  EXPECT_EQ(n.host, "buildbox");
  auto short_names = LocalNames::from("/ab", ".hidden");
  EXPECT_EQ(short_names.home, "/ab");
  EXPECT_FALSE(short_names.user);  // "ab" is under 3 bytes
  EXPECT_FALSE(short_names.host);
  EXPECT_FALSE(LocalNames::from("/", "xy").home);
  EXPECT_FALSE(LocalNames::from(std::nullopt, std::nullopt).user);
  EXPECT_EQ(LocalNames::from("C:\\Users\\bob\\", std::nullopt).user, "bob");
}

TEST(Scrub, TextTable) {
  const auto n = names();
  const std::pair<std::string, std::string> cases[] = {
      {"open /Users/someone/work/a.txt failed", "open <path> failed"},
      {"fetch https://api.example.com/v1?token=abc failed", "fetch <url> failed"},
      {"mail jane.doe@example.com now", "mail <email> now"},
      {"@scope/pkg-name missing", "<path> missing"},
      {"user@localhost", "user@localhost"},
      {"MAX_JOBS=4", "MAX_JOBS=<redacted>"},
      {"max_jobs=4, and =4", "max_jobs=4, and =4"},
      {"192.168.1.20:5173", "<ip>"},
      {"version 1.2.3.4", "version <ip>"},
      {"999.1.1.1 1.2.3 1.2.3.4.5 10.0.0.1:8080", "<ip> 1.2.3 1.2.3.4.5 <ip>"},
      {"ping printer.local.", "ping <host>"},
      {"db.internal cache.lan x.quil .lan", "<host> <host> <host> <host>"},
      {"connected to BuildBox-2", "connected to <host>"},
      {"owner SomeOne", "owner <user>"},
      {"(see config.toml)", "(see config.toml)"},
      {"a/b / a/bc C:\\x ~", "a/b / <path> <path> <path>"},
      {"\"quoted\",[list];{x}`y`", "\"quoted\",[list];{x}`y`"},
      {"\"/tmp/abc\"", "\"<path>\""},
      {"tab\tand\u00a0nbsp /tmp/x\u3000end", "tab\tand\u00a0nbsp <path>\u3000end"},
      {"  two  spaces  ", "  two  spaces  "},
      {"", ""},
      // A value or an address runs on past quotes and punctuation: none of it may stay.
      {"ANTHROPIC_API_KEY='sk-ant-SECRET' next", "ANTHROPIC_API_KEY=<redacted>' next"},
      {"export GITHUB_TOKEN=\"ghp SECRET\" && x", "export GITHUB_TOKEN=<redacted>\" && x"},
      {"KEY=`SECRET", "KEY=<redacted>"},
      {"PASSWORD=abc,def; next", "PASSWORD=<redacted>; next"},
      {"env {TOKEN=(s3cr3t)}", "env {TOKEN=<redacted>)}"},
      {"https://h/x?a=1,token=SECRET, then", "<url>, then"},
      {"(https://h/a(b)?token=SECRET)", "(<url>)"},
      {"\"https://h/x\", next", "\"<url>\", next"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(scrub_text(in, n), want) << in;
}

TEST(Scrub, LongTextIsCutAt400Characters) {
  const auto n = LocalNames::from(std::nullopt, std::nullopt);
  EXPECT_EQ(scrub_text(std::string(400, 'a'), n), std::string(400, 'a'));
  EXPECT_EQ(scrub_text(std::string(401, 'a'), n), std::string(400, 'a') + "\u2026");
  std::string wide;
  for (int i = 0; i < 401; ++i) wide += "\u00e9";
  std::string cut;
  for (int i = 0; i < 400; ++i) cut += "\u00e9";
  EXPECT_EQ(scrub_text(wide, n), cut + "\u2026");
  EXPECT_EQ(scrub_text("bad \xff byte", n), "bad \uFFFD byte");
}

TEST(Scrub, RelativeSource) {
  const std::pair<std::string, std::string> cases[] = {
      {"/x/y/libs/store/src/db/open", "store/src/db/open"},
      {"/x/y/main", "main"},
      {"src/main", "main"},
      {"C:\\work\\app\\src\\lib.rs", "app/src/lib.rs"},
      {"/a/src/b/src/c.cpp", "b/src/c.cpp"},
      {"file:///home/me/proj/src/x.ts?v=1#L2", "proj/src/x.ts"},
      {"http://localhost:5173/@fs/home/me/app/src/main.ts?t=1", "http://localhost:5173/app/src/main.ts"},
      {"https://cdn.example.com/assets/app.js?x#y", "https://cdn.example.com/assets/app.js"},
      {"https://host", "https://host"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(relative_source(in), want) << in;
}

TEST(Scrub, EventFieldsAndStacks) {
  using qz::json::Value;
  Value frame = {{"filename", "/Users/someone/proj/src/core/db.cpp"},
                 {"abs_path", "/Users/someone/proj/src/core/db.cpp"},
                 {"function", "open"},
                 {"lineno", 42},
                 {"package", "/usr/lib/libqz.so"},
                 {"context_line", "secret();"},
                 {"pre_context", {"a"}},
                 {"post_context", {"b"}},
                 {"vars", {{"token", "t0ps3cret"}}},
                 {"in_app", true}};
  Value stack = {{"frames", {frame}}, {"registers", {{"rip", "0x1"}}}};
  Value event = {
      {"event_id", "abc"},
      {"level", "error"},
      {"server_name", "buildbox"},
      {"request", {{"url", "http://x"}}},
      {"user", {{"email", "a@b.c"}, {"ip_address", "1.2.3.4"}}},
      {"extra", {{"k", "v"}}},
      {"modules", {{"m", "1"}}},
      {"breadcrumbs", {{{"message", "m"}}}},
      {"template", {{"x", 1}}},
      {"debug_meta", {{"images", {1}}}},
      {"tags", {{"surface", "daemon"}, {"host", "buildbox"}}},
      {"culprit", "/Users/someone/x.cpp"},
      {"transaction", "GET https://example.com/a"},
      {"message", "failed for someone"},
      {"logentry", {{"message", "open /tmp/abc failed"}, {"params", {"p"}}}},
      {"exception",
       {{"values",
         {{{"type", "std::runtime_error"},
           {"value", "connect 10.0.0.1:22 refused"},
           {"stacktrace", stack},
           {"mechanism", {{"type", "panic"}, {"data", {{"d", 1}}}, {"description", "see ~/x"}}}}}}}},
      {"threads", {{"values", {{{"id", 1}, {"name", "worker-someone"}, {"stacktrace", stack}}}}}},
      {"stacktrace", stack},
      {"contexts",
       {{"device",
         {{"type", "device"},
          {"name", "buildbox"},
          {"timezone", "Europe/X"},
          {"boot_time", "t"},
          {"arch", "x86_64"},
          {"memory_size", 8},
          {"custom", "x"}}},
        {"os", {{"type", "os"}, {"name", "Linux"}, {"version", "6.1"}, {"raw_description", "r"}}},
        {"rust", {{"type", "runtime"}, {"name", "g++"}, {"version", "12"}, {"extra", 1}}},
        {"app", {{"type", "app"}, {"device_app_hash", "h"}, {"app_name", "qz"}, {"x", 1}}},
        {"browser", {{"type", "browser"}, {"name", "b"}}},
        {"trace", {{"type", "trace"}, {"trace_id", "t"}}},
        {"gpu", {{"type", "gpu"}, {"name", "g"}}},
        {std::string(qz::telemetry::toolchain_context), {{"compiler", "g++ 12"}}},
        {"mine", {{"secret", "s"}}}}},
      {"release", "qz@1.0"},
  };
  auto out = qz::telemetry::scrub_event(event, names(), std::string("install-1"));
  EXPECT_FALSE(out.contains("server_name"));
  EXPECT_FALSE(out.contains("request"));
  EXPECT_FALSE(out.contains("template"));
  EXPECT_EQ(out["user"], (Value{{"id", "install-1"}}));
  EXPECT_EQ(out["extra"], Value::object());
  EXPECT_EQ(out["modules"], Value::object());
  EXPECT_EQ(out["breadcrumbs"], Value::array());
  EXPECT_EQ(out["debug_meta"], Value::object());
  EXPECT_EQ(out["tags"], (Value{{"surface", "daemon"}}));
  EXPECT_EQ(out["culprit"], "<path>");  // the home becomes ~ first
  EXPECT_EQ(out["transaction"], "GET <url>");
  EXPECT_EQ(out["message"], "failed for <user>");
  EXPECT_EQ(out["logentry"], (Value{{"message", "open <path> failed"}, {"params", Value::array()}}));
  auto& ex = out["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "std::runtime_error");
  EXPECT_EQ(ex["value"], "connect <ip> refused");
  EXPECT_EQ(ex["mechanism"], (Value{{"type", "panic"}, {"data", Value::object()}, {"description", "see <path>"}}));
  Value want_frame = {
      {"filename", "proj/src/core/db.cpp"}, {"function", "open"},      {"lineno", 42},  {"pre_context", Value::array()},
      {"post_context", Value::array()},     {"vars", Value::object()}, {"in_app", true}};
  Value want_stack = {{"frames", {want_frame}}, {"registers", Value::object()}};
  EXPECT_EQ(ex["stacktrace"], want_stack);
  EXPECT_EQ(out["threads"]["values"][0], (Value{{"id", 1}, {"stacktrace", want_stack}}));
  EXPECT_EQ(out["stacktrace"], want_stack);
  Value want_contexts = {
      {"device", {{"type", "device"}, {"arch", "x86_64"}, {"memory_size", 8}}},
      {"os", {{"type", "os"}, {"name", "Linux"}, {"version", "6.1"}}},
      {"rust", {{"type", "runtime"}, {"name", "g++"}, {"version", "12"}}},
      {"app", {{"type", "app"}, {"app_name", "qz"}}},
      {std::string(qz::telemetry::toolchain_context), {{"compiler", "g++ 12"}}},
  };
  EXPECT_EQ(out["contexts"], want_contexts);
  EXPECT_EQ(out["release"], "qz@1.0");
  EXPECT_EQ(out["event_id"], "abc");

  auto anonymous = qz::telemetry::scrub_event(event, names(), std::nullopt);
  EXPECT_FALSE(anonymous.contains("user"));
}

}  // namespace
