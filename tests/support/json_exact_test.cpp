// A text read at its exact layout is valid JSON and gives what the general reader gives; any other layout,
// and any text the general reader refuses, is refused, not misread.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/json/exact.hpp"
#include "support/json/json.hpp"

namespace {

struct Read {
  std::string id;
  std::string text;
};

// The layout {"id":"<plain>","text":"<any>","n":<whole number>}.
std::optional<Read> read_exact(std::string_view line) {
  qz::json::ExactReader r(line);
  std::string_view id;
  Read out;
  if (r.lit(R"({"id":")") && r.plain(id) && r.lit(R"(,"text":")") && r.text(out.text) && r.lit(R"(,"n":)") &&
      r.integer() && r.lit("}") && r.end()) {
    out.id = std::string(id);
    return out;
  }
  return std::nullopt;
}

// The same layout with the text read as a view: `in_place` tells whether it points into the line.
std::optional<Read> read_exact_view(std::string_view line, bool& in_place) {
  qz::json::ExactReader r(line);
  std::string_view id, text;
  std::string scratch;
  if (r.lit(R"({"id":")") && r.plain(id) && r.lit(R"(,"text":")") && r.text(text, scratch) && r.lit(R"(,"n":)") &&
      r.integer() && r.lit("}") && r.end()) {
    in_place = text.data() >= line.data() && text.data() + text.size() <= line.data() + line.size();
    return Read{std::string(id), std::string(text)};
  }
  return std::nullopt;
}

TEST(JsonExact, ReadsItsLayoutAsTheGeneralReaderDoesAndRefusesTheRest) {
  struct Case {
    std::string line;
    bool exact;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a-1","text":"plain","n":1797377753586})", true},
      {R"({"id":"a-1","text":"","n":0})", true},
      {R"({"id":"a-1","text":"x","n":-12})", true},
      {"{\"id\":\"a\",\"text\":\"tail\",\"n\":1}  \t\r\n", true},
      {R"({"id":"a","text":"line\nnext\ttab \"q\" back\\slash \/ \b\f\r","n":1})", true},
      {R"({"id":"a","text":"\u00e9t\u00E9 \ud83d\ude00 \u0000 \u001b[0m","n":1})", true},
      {"{\"id\":\"a\",\"text\":\"raw UTF-8: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\",\"n\":1}", true},
      // Other layouts.
      {R"({"text":"t","id":"a","n":1})", false},
      {R"({ "id":"a","text":"t","n":1})", false},
      {R"({"id":"a","text":"t","n":1,"more":true})", false},
      {R"({"id":"a","text":"t"})", false},
      {R"({"id":null,"text":"t","n":1})", false},
      {R"({"id":"a","text":null,"n":1})", false},
      {R"({"id":"a","text":"t","n":"1"})", false},
      {R"(  {"id":"a","text":"t","n":1})", false},
      // An id that is not plain ASCII is left to the general reader.
      {R"({"id":"a\u0062","text":"t","n":1})", false},
      {"{\"id\":\"\xc3\xa9\",\"text\":\"t\",\"n\":1}", false},
      // Numbers JSON writes otherwise, or not at all.
      {R"({"id":"a","text":"t","n":1.5})", false},
      {R"({"id":"a","text":"t","n":1e3})", false},
      {R"({"id":"a","text":"t","n":01})", false},
      {R"({"id":"a","text":"t","n":-})", false},
      {R"({"id":"a","text":"t","n":-9999999999999999999})", true},
      {R"({"id":"a","text":"t","n":12345678901234567890})", false},
      {R"({"id":"a","text":"t","n":)" + std::string(400, '9') + "}", false},
      {R"({"id":"a","text":"t","n":})", false},
      // Texts the general reader refuses.
      {R"({"id":"a","text":"lone \ud800 surrogate","n":1})", false},
      {R"({"id":"a","text":"lone \udc00 trail","n":1})", false},
      {R"({"id":"a","text":"bad \q escape","n":1})", false},
      {R"({"id":"a","text":"short \u12","n":1})", false},
      {"{\"id\":\"a\",\"text\":\"raw\ncontrol\",\"n\":1}", false},
      {"{\"id\":\"a\",\"text\":\"bad \xc3 byte\",\"n\":1}", false},
      {"{\"id\":\"a\",\"text\":\"overlong \xc0\xaf\",\"n\":1}", false},
      {R"({"id":"a","text":"t","n":1} trailing)", false},
      {R"({"id":"a","text":"t","n":1}})", false},
      {R"({"id":"a","text":"unterminated)", false},
      {R"({"id":"a","text":"ends in a backslash\)", false},
      {R"({"id":"unterminated)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = read_exact(c.line);
    EXPECT_EQ(got.has_value(), c.exact) << c.line;
    // Read as a view, the text is the same, and points into the line only when it needed no decoding.
    bool in_place = false;
    auto viewed = read_exact_view(c.line, in_place);
    EXPECT_EQ(viewed.has_value(), c.exact) << c.line;
    if (!got) continue;
    ASSERT_TRUE(viewed.has_value());
    EXPECT_EQ(viewed->text, got->text) << c.line;
    const bool plain = std::all_of(got->text.begin(), got->text.end(),
                                   [](unsigned char b) { return b >= 0x20 && b < 0x80 && b != '\\' && b != '"'; });
    EXPECT_EQ(in_place, plain && c.line.find(R"("text":")" + got->text + '"') != std::string::npos) << c.line;
    auto tree = qz::json::parse(c.line);
    ASSERT_TRUE(tree.ok()) << c.line;
    EXPECT_EQ(got->id, (*tree)["id"].get<std::string>()) << c.line;
    EXPECT_EQ(got->text, (*tree)["text"].get<std::string>()) << c.line;
  }
}

// A fixed text matches only itself, whatever its length (one to 56 bytes below: each is compared a word at a
// time, its last word overlapping the one before), a byte changed anywhere or missing at its end refusing it.
template <std::size_t N>
void expect_literal_matches_only_itself(const char (&fixed)[N]) {
  const std::string text(fixed, N - 1);
  const std::string line = text + "]";
  qz::json::ExactReader r(line);
  EXPECT_TRUE(r.lit(fixed) && r.lit("]") && r.end()) << text;
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string changed = text + "]";
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    qz::json::ExactReader r(changed);
    EXPECT_FALSE(r.lit(fixed)) << text << " changed at " << at;
  }
  qz::json::ExactReader shorter(std::string_view(text).substr(0, text.size() - 1));
  EXPECT_FALSE(shorter.lit(fixed)) << text;
}

TEST(JsonExact, FixedTextsOfEveryLengthMatchOnlyThemselves) {
  expect_literal_matches_only_itself("{");
  expect_literal_matches_only_itself("\"}}");
  expect_literal_matches_only_itself("null");
  expect_literal_matches_only_itself(",\"n\":");
  expect_literal_matches_only_itself("{\"id\":\"");
  expect_literal_matches_only_itself(",\"text\":");
  expect_literal_matches_only_itself(",\"partID\":\"");
  expect_literal_matches_only_itself(",\"properties\":{");
  expect_literal_matches_only_itself("\",\"field\":\"text\"");
  expect_literal_matches_only_itself(",\"field\":\"output\"");
  expect_literal_matches_only_itself(",\"type\":\"message.part.delta\",\"p");
  expect_literal_matches_only_itself(",\"type\":\"message.part.delta\",\"pr");
  expect_literal_matches_only_itself(",\"type\":\"message.part.delta\",\"pro");
  expect_literal_matches_only_itself(",\"type\":\"message.part.delta\",\"properties\":{\"sessionID\":\"");
}

// A plain string is read up to its closing quote however long it is and wherever the text ends, and refused
// at its first byte that is not plain ASCII (an escape, a control character, a byte of UTF-8), as the
// general reader would read it otherwise.
TEST(JsonExact, PlainStringsOfAnyLengthEndingAnywhereAreReadAsTheGeneralReaderReadsThem) {
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string id;
    for (std::size_t k = 0; k < length; ++k) id += static_cast<char>('a' + k % 26);
    for (const char* tail : {"}", ",\"more\":\"after it, past sixteen bytes\"}"}) {
      const std::string line = "{\"id\":\"" + id + "\"" + tail;
      qz::json::ExactReader r(line);
      std::string_view got;
      ASSERT_TRUE(r.lit("{\"id\":\"") && r.plain(got)) << line;
      EXPECT_EQ(got, (*qz::json::parse(line))["id"].get<std::string>()) << line;
      for (std::size_t at = 0; at < length; ++at) {
        for (const char* odd : {"\\u0041", "\\\"", "\t", "\xc3\xa9"}) {
          std::string other = id;
          other.replace(at, 1, odd);
          const std::string odd_line = "{\"id\":\"" + other + "\"" + tail;
          qz::json::ExactReader o(odd_line);
          std::string_view skipped;
          EXPECT_FALSE(o.lit("{\"id\":\"") && o.plain(skipped)) << odd_line;
        }
      }
    }
  }
}

// A count is a whole number without a sign, read with its value, as the general reader gives it.
TEST(JsonExact, CountsAreReadWithTheirValueAndOnlyAtTheirLayout) {
  // clang-format off
  const std::pair<std::string, bool> cases[] = {
      {"0", true},           {"7", true},
      {"258400", true},      {"9999999999999999999", true},
      {"-1", false},         {"01", false},
      {"1.0", false},        {"2e3", false},
      {"", false},           {"18446744073709551615", false},
      {"\"1\"", false},     {"null", false},
      {"1234567", true},     {"12345678", true},
      {"123456789012", true}, {"12345678x", false},
  };
  // clang-format on
  for (const auto& [number, exact] : cases) {
    const std::string line = R"({"n":)" + number + "}";
    qz::json::ExactReader r(line);
    std::uint64_t n = 0;
    const bool read = r.lit(R"({"n":)") && r.count(n) && r.lit("}") && r.end();
    EXPECT_EQ(read, exact) << line;
    if (read) { EXPECT_EQ(n, (*qz::json::parse(line))["n"].get<std::uint64_t>()) << line; }
  }
}

// A string is taken as it stands exactly when writing what it reads as gives its bytes back; its view holds
// its quotes, and the reader goes on after it.
TEST(JsonExact, WrittenStringsAreTakenOnlyInTheWritersOwnForm) {
  // clang-format off
  const char* const strings[] = {
      R"("")", R"("plain text")", R"("a \"quoted\" \\ word")", R"("tab\tnew\nline\r\b\f")", R"("\u0001\u001f")",
      "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
      // Read, but written another way: the writer never writes these escapes.
      R"("caf\u00e9")", R"("\/slash")", R"("\u001F")", R"("\u000a")", R"("\u0041")", R"("\ud83d\ude00")",
      // Not JSON strings at all.
      "\"bad \xff byte\"", "\"bare \x01 control\"", R"("no end)", R"("bad \x escape")", R"(plain)", R"(7)",
  };
  // clang-format on
  for (const char* text : strings) {
    const std::string line = std::string("[") + text + ",1]";
    auto tree = qz::json::parse(line);
    const bool own_form = tree.ok() && (*tree)[0].is_string() && qz::json::dump((*tree)[0]) == text;
    qz::json::ExactReader r(line);
    std::string_view got;
    const bool taken = r.lit("[") && r.written_string(got);
    EXPECT_EQ(taken, own_form) << text;
    if (!taken) continue;
    EXPECT_EQ(got, text);
    EXPECT_EQ(r.offset(), 1 + got.size());
    EXPECT_TRUE(r.lit(",1]") && r.end()) << text;
  }
}

}  // namespace
