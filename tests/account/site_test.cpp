// The site client against the stand-in site: origins, the signature the site checks, and the short texts
// every kind of failed answer turns into. The machine's identity key file too.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "daemon/account/identity.hpp"
#include "daemon/account/site.hpp"
#include "account/site_standin.hpp"
#include "protocol/account.hpp"
#include "support/rt/runtime.hpp"
#include "support/rt/task.hpp"

namespace qz {
namespace {

using json::Value;
using testing::SiteStandin;
namespace fsys = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  // The old value is copied before the variable changes, since `setenv` may invalidate the pointer
  // `getenv` returned. A `value` of nullopt unsets the variable, which is different from setting
  // it to an empty text.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A variable that was unset before is unset again, not left behind as an empty one.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Reads through the stream buffer, so spaces and line ends are kept and a file can be compared
// byte for byte. A file that can't be opened reads as empty.
std::string key_file_text(const fsys::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SiteOrigin, NormalisedOrRefused) {
  struct Case {
    std::string given;
    std::string want;  // the origin, or the error text
  };
  const std::vector<Case> cases = {
      {"  HTTPS://Site.EXAMPLE:443/path/x?q=1#frag  ", "https://site.example"},
      {"https://site.example:8443/", "https://site.example:8443"},
      {"http://LocalHost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.5.6.7", "http://127.5.6.7"},
      {"http://[::1]:7000/", "http://[::1]:7000"},
      {"http://192.168.1.2", "site origin `http://192.168.1.2` must be https (or http on localhost)"},
      {"ftp://site.example", "site origin `ftp://site.example` must be https (or http on localhost)"},
      {"not a url", "site origin `not a url` is not a url: "},
  };
  for (const auto& c : cases) {
    auto got = site::normalize_origin(c.given);
    const std::string text = got.ok() ? *got : got.error().to_string();
    // Only the start is compared, because the "is not a url: " text ends in a reason the table
    // leaves open.
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.given << " gave " << text;
    // A backtick occurs only in the error texts of the table, so a `want` without one marks a case
    // that must succeed.
    EXPECT_EQ(got.ok(), c.want.find('`') == std::string::npos) << c.given;
  }
}

TEST(SiteOrigin, TheEnvironmentOrTheBuildsDefault) {
  {
    EnvVar env("QUILLORY_SITE_ORIGIN", std::nullopt);
    EXPECT_EQ(*site::origin(), "https://quillory.com");
  }
  {
    // A blank value counts as unset, unlike the unusable one below, which is an error.
    EnvVar env("QUILLORY_SITE_ORIGIN", "   ");
    EXPECT_EQ(*site::origin(), "https://quillory.com");
  }
  {
    EnvVar env("QUILLORY_SITE_ORIGIN", "http://10.0.0.1");
    auto o = site::origin();
    ASSERT_FALSE(o.ok());  // no fallback to the default
    EXPECT_EQ(o.error().to_string(), "site origin `http://10.0.0.1` must be https (or http on localhost)");
  }
}

TEST(IdentityKey, CreatedOnceOwnerOnlyAndReadBackInAnyCase) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  // Loading alone creates nothing: with no data directory yet it succeeds with an empty optional.
  auto none = account::load_secret(data);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto made = account::load_or_create_secret(data);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const std::string text = key_file_text(data / "p2p.key");
  // 32 bytes written as lower-case hex, with no line end after them.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data / "p2p.key").c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The second call must find the first one's key; a new one would change the machine's public
  // identity.
  EXPECT_EQ(account::load_or_create_secret(data)->public_hex(), made->public_hex());

  std::string upper = text;
  // `toupper` is undefined for negative values, hence the cast to `unsigned char` first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The temporary stream closes at the end of this statement, so the load below sees the complete
  // file. Upper case and a trailing newline must both be accepted.
  std::ofstream(data / "p2p.key") << upper << "\n";
  EXPECT_EQ((*account::load_secret(data))->public_hex(), made->public_hex());
}

TEST(IdentityKey, ACorruptFileIsAnErrorAndStays) {
  testing::TempDir dir;
  const auto path = dir.path() / "p2p.key";
  struct Case {
    std::string content;
    std::string cause;
  };
  // The first content fails on its length; the second has the full 64 characters and fails only on
  // the "g".
  for (const auto& c : std::vector<Case>{{std::string(63, 'a'), "expected 64 hex chars, got 63"},
                                         {std::string(63, 'a') + "g", "bad hex"}}) {
    std::ofstream(path) << c.content;
    auto r = account::load_or_create_secret(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "corrupt p2p key file " + path.native() + ": " + c.cause);
    // The file must be left as it was: replacing it would silently give the machine another
    // identity.
    EXPECT_EQ(key_file_text(path), c.content);
  }
  std::ofstream(path) << "  \n";
  EXPECT_TRUE(account::load_or_create_secret(dir.path()).ok());  // blank counts as none
}

// Signs with a real key created in a temporary directory, and runs the asynchronous client to its
// end inside each call, so the tests read as straight-line code.
class SiteClient : public ::testing::Test {
 protected:
  SiteClient() {
    auto k = account::load_or_create_secret(dir.path());
    // A constructor can't use the ASSERT macros, since they return a value-less `return` from the
    // function they stand in.
    EXPECT_TRUE(k.ok());
    key = *k;
  }

  // `T` is the type a successful answer is read into. The default `Value` sets no shape, so tests
  // that need shape errors name a protocol type.
  template <class T = Value>
  site::SiteResult<T> post(const std::string& origin, const std::string& path, Value body,
                           std::chrono::milliseconds limit = site::kRequestLimit) {
    return rt::block_on(runtime, site::signed_post<T>(origin, path, key, std::move(body), limit));
  }

  // Kept for the whole test because the key file is read again when the error texts are searched
  // for the secret.
  testing::TempDir dir;
  account::IdentityKey key;
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

TEST_F(SiteClient, TheSiteChecksTheSignatureOfTheBodyItGets) {
  SiteStandin site;
  // With this set, the site also expects the request to come from this key's machine.
  site.expect_machine(key.public_hex());
  site.script("heartbeat", {SiteStandin::ok({{"linked", Value::array()}})});
  Value body = Value::object();
  // Added out of alphabetical order on purpose of the `raw` check below: the body must arrive as
  // `{"zeta":1,"alpha":["x"]}`, in insertion order, since the signature covers the exact text.
  body["zeta"] = 1;
  body["alpha"] = Value::array({"x"});
  // Trailing slashes of a stored origin still give one "/" before the path.
  auto r = post(site.origin() + "//", "/api/machines/heartbeat", body);
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto reqs = site.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["sig_ok"].get<bool>()) << reqs[0]["why"];
  EXPECT_EQ(reqs[0]["path"], "/api/machines/heartbeat");
  EXPECT_EQ(reqs[0]["raw"], R"({"zeta":1,"alpha":["x"]})");
  EXPECT_EQ(reqs[0]["ua"].get<std::string>().rfind("qz/", 0), 0u);

  // The headers are the lines of the signed message.
  auto headers = site::signature_headers(key, "/p", 1234, "{}");
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"X-Quillory-Machine", key.public_hex()}));
  // The time is the caller's argument, passed on unchanged, which lets a fixed 1234 be checked.
  EXPECT_EQ(headers[1].second, "1234");
  EXPECT_EQ(headers[2].second.size(), 128u);
}

TEST_F(SiteClient, FailedAnswersAreShortTexts) {
  SiteStandin site;
  struct Case {
    std::string name;
    Value answer;
    std::string display;  // the start of the display text
    std::optional<int> retry_after;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"refusal with the site's text", {{"status", 404}, {"json", {{"error", "no such machine"}}}}, "site answered 404: no such machine", {}},
      {"refusal without JSON", {{"status", 404}, {"raw", "<html>nope</html>"}}, "site answered 404", {}},
      {"server failure", {{"status", 503}, {"json", {{"error", "x"}}}, {"headers", {{"Retry-After", "30"}}}},
       "site unreachable: site answered 503 Service Unavailable", {}},
      {"retry after seconds", {{"status", 429}, {"raw", ""}, {"headers", {{"Retry-After", " 30 "}}}}, "site answered 429", 30},
      {"retry after a date", {{"status", 429}, {"raw", ""}, {"headers", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}},
       "site answered 429", {}},
      {"empty success", {{"status", 200}, {"raw", ""}}, "unexpected site answer: ", {}},
      {"not JSON", {{"status", 200}, {"raw", "<html>"}}, "unexpected site answer: ", {}},
      {"wrong shape", SiteStandin::ok({{"user_code", 5}}), "unexpected site answer: invalid type", {}},
      {"missing key", SiteStandin::ok({{"user_code", "c"}}), "unexpected site answer: missing field `verification_url`", {}},
      {"redirect elsewhere", {{"status", 302}, {"raw", ""}, {"headers", {{"Location", "http://127.0.0.1:1/x"}}}}, "site answered 302", {}},
      {"cut-off body", {{"status", 200}, {"raw", "{\"user_code\":\"c\"}"}, {"truncate", true}}, "site unreachable: ", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Replaces the endpoint's earlier answers, so one site serves all the cases in turn.
    site.script("link", {c.answer});
    // Reading into `LinkStarted` is what turns a 200 answer with a wrong type or a missing key
    // into a failure.
    auto r = post<protocol::account::LinkStarted>(site.origin(), "/api/machines/link", Value::object());
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string shown = r.error().display();
    EXPECT_EQ(shown.substr(0, c.display.size()), c.display) << c.name << ": " << shown;
    // A text without a colon is complete and must match exactly, so "site answered 404" may not
    // drag the HTML body along. With a colon, the tail is left open.
    if (c.display.find(':') == std::string::npos) { EXPECT_EQ(shown, c.display) << c.name; }
    // " 30 " on a 429 gives 30 seconds, while a date gives nothing. The 503 case carries the
    // header as well and must still give none.
    EXPECT_EQ(r.error().retry_after.has_value(), c.retry_after.has_value()) << c.name;
    if (c.retry_after) { EXPECT_EQ(r.error().retry_after->count(), *c.retry_after) << c.name; }
    // The key file holds the secret as hex, and no error text may contain it.
    EXPECT_EQ(shown.find(key_file_text(dir.path() / "p2p.key")), std::string::npos) << c.name;
  }
  EXPECT_TRUE(site.all_signed());
}

TEST_F(SiteClient, TimeLimitsAndConnectionFailures) {
  SiteStandin site;
  // The site never answers in time, so the 300 ms limit passed below ends the request instead of
  // the longer wait a default limit could mean.
  site.script("link", {{{"hang", true}}});
  auto slow = post(site.origin(), "/api/machines/link", Value::object(), std::chrono::milliseconds(300));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().display().rfind("site unreachable: timed out", 0), 0u) << slow.error().display();

  // Nothing is expected to listen on port 1, so this fails while connecting and must read
  // differently from a timeout.
  auto refused = post("http://127.0.0.1:1", "/api/machines/link", Value::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display().rfind("site unreachable: could not connect", 0), 0u) << refused.error().display();
}

TEST_F(SiteClient, HttpsTrustsOnlyAnAuthorityThatSignedTheSite) {
  SiteStandin site(true);
  site.script("unlink", {SiteStandin::ok(Value::object())});
  {
    // The variable is changed between two requests of one process, so the client has to look at it
    // again for each of them.
    EnvVar ca("QZ_SITE_CA_FILE", site.ca().native());
    auto r = post(site.origin(), "/api/machines/unlink", Value::object());
    EXPECT_TRUE(r.ok()) << r.error().display();
  }
  {
    // The authority was made for this run and is unknown to the system, so without the variable
    // the same site must be refused.
    EnvVar ca("QZ_SITE_CA_FILE", std::nullopt);
    auto r = post(site.origin(), "/api/machines/unlink", Value::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind("site unreachable: ", 0), 0u) << r.error().display();
  }
  // Two posts but one recorded request: the refused one ended before any request reached the site.
  EXPECT_EQ(site.requests().size(), 1u);
  EXPECT_TRUE(site.all_signed());
}

}  // namespace
}  // namespace qz
