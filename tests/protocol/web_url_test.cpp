#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "protocol/web_url.hpp"
#include "support/json/json.hpp"

namespace {

// Inputs a harness may hand over as an authorization address, with what the URL Standard makes of them.
// clang-format off
const std::vector<std::string> kCases = {
    // Plain and refused forms.
    "https://example.com/login", "http://localhost:8080/cb?x=1", "HTTPS://EXAMPLE.com", "ftp://example.com",
    "/login", "https://", "http:", "mailto:a@b.c", "javascript:alert(1)", "https//example.com", "1http://x", "",
    // Fragments, spaces and other characters the parser percent-encodes.
    "https://example.com/#frag", "https://example.com/cb#access_token=a b", "https://example.com/a b",
    "https://example.com/?q=a b&r=<>", " https://example.com/ ", "\thttps://exa\nmple.com/\r", "https://example.com/ü",
    "https://exa mple.com", "https://example.com\\path\\to",
    // Slashes, credentials and ports.
    "http:example.com", "https:/\\example.com", "https:\\\\example.com", "http:///example.com",
    "http://user:pa ss@example.com", "http://@example.com", "http://a@b@example.com", "http://user@", "http://user@:80",
    "http://:80", "http://example.com:", "http://example.com:0080", "http://example.com:65535",
    "http://example.com:65536", "http://example.com:8a", "http://example.com:1:2", "http://example.com:00000000000080",
    // Internationalised and odd names.
    "https://bücher.de/", "https://Bücher.DE", "https://日本.jp", "https://ＥＸＡＭＰＬＥ．com", "https://faß.de",
    "https://☃.net", "https://a☃b--c.com", "https://-x-.com", "https://ab--c.com", "https://xn--bcher-kva.de",
    "https://XN--BCHER-KVA.de", "https://xn--a.com", "https://xn--zz-zzzzzzz.com", "https://a\u200db.com",
    "https://a\u200cb.com", "https://\u0661.com", "https://ab\u05d0.com", "https://%C2%AD/", "https://a%C2%ADb.com",
    "https://%F0%9F%98%80.com", "https://%ff.com", "http://a_b.com", "http://a*b.com", "http://a%20b.com",
    "http://a%41.com", "http://exa%zz.com", "http://a<b.com", "http://exa^mple.com", "http://a|b.com",
    "http://example.com./", "http://./", "http://../", "http://a..b/",
    // Addresses.
    "http://[::1]:8080/", "http://[::1", "http://[::1]x/", "http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8:9]",
    "http://[::ffff:1.2.3.4]", "http://[::1.2.3.256]", "http://[::1.2.3]", "http://[1::2::3]", "http://[]",
    "http://[:1]", "http://[1:]", "http://[::01.2.3.4]", "http://192.168.0.1", "http://0x7f.1", "http://0x7F.0.0.1.",
    "http://256.1.1.1", "http://1.2.3.4.5", "http://1.2.3.09", "http://1.2.3.0x", "http://example.123",
    "http://example.0xg", "http://4294967295", "http://4294967296", "http://1.16777216", "http://0x100000000",
};
// clang-format on

// Where Node parts from the Standard: it skips the bidi rule (UTS #46 CheckBidi, which the Standard sets), so
// it takes a right-to-left label that starts with a digit or mixes directions; we refuse those, as browsers
// built on ICU do.
const std::set<std::string> kNodeSkipsBidi = {"https://\u0661.com", "https://ab\u05d0.com"};

std::string oracle_script() {
  return R"(const cases = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
for (const c of cases) {
  let ok = false;
  try { const u = new URL(c); ok = (u.protocol === 'http:' || u.protocol === 'https:') && u.host !== ''; } catch (e) {}
  console.log(ok ? '1' : '0');
})";
}

}  // namespace

// The check takes exactly what the URL Standard takes; Node's URL class follows the Standard and is the judge.
TEST(WebUrl, AcceptsWhatTheUrlStandardAccepts) {
  if (std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed (scripts/setup.sh installs it)";
  qz::json::Value list = qz::json::Value::array();
  for (const auto& c : kCases) list.push_back(c);
  const auto dir = std::filesystem::temp_directory_path();
  const auto cases_file = dir / ("qz-web-url-" + std::to_string(::getpid()) + ".json");
  const auto script_file = dir / ("qz-web-url-" + std::to_string(::getpid()) + ".js");
  std::ofstream(cases_file) << qz::json::dump(list);
  std::ofstream(script_file) << oracle_script();
  const std::string command = "node " + script_file.string() + " " + cases_file.string();
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string verdicts;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out)) verdicts += buf[0];
  const int status = ::pclose(out);
  std::filesystem::remove(cases_file);
  std::filesystem::remove(script_file);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(verdicts.size(), kCases.size());
  int accepted = 0;
  for (std::size_t k = 0; k < kCases.size(); ++k) {
    const bool node = verdicts[k] == '1';
    const bool expected = kNodeSkipsBidi.count(kCases[k]) ? !node : node;
    accepted += node;
    EXPECT_EQ(qz::protocol::is_web_url(kCases[k]), expected) << "\"" << kCases[k] << "\"";
  }
  // The table holds both kinds in number.
  EXPECT_GT(accepted, 30);
  EXPECT_GT(static_cast<int>(kCases.size()) - accepted, 30);
}
