// The wait cursor's text form, read back strictly for its caller, and the cursor an outside participant
// keeps in a file between runs.

#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir.hpp"
#include "daemon/collab/delivery/wait/cursor.hpp"
#include "daemon/collab/delivery/wait/saved_cursor.hpp"
#include "support/text.hpp"

namespace qz::collab::delivery::wait {
namespace {

// Tests two layers of the wait cursor: its encoded text and its storage between runs. wrap turns
// JSON into cursor text, so the decode table can feed in forms that Cursor would not write itself,
// and json_of goes the other way to show what text() wrote. The saved-cursor test treats the text
// as opaque and follows it through load, save and drop, building a new SavedCursor whenever it
// must see the file and not what an earlier object holds in memory.
std::string wrap(std::string_view json) { return "wc1." + text::base64_encode(json, text::B64::url_nopad); }

// Skips the four bytes of "wc1.", so the text must be at least that long. Undecodable text gives a
// fixed string that fails the comparison visibly.
std::string json_of(const std::string& cursor_text) {
  auto bytes = text::base64_decode(cursor_text.substr(4), text::B64::url_nopad);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

TEST(WaitCursorTest, WritesCompactJsonWithFixedKeysAndReadsItBack) {
  Cursor empty{"s-1", {}, {}, {}};
  EXPECT_EQ(json_of(empty.text()), R"({"c":"s-1","m":[],"d":[],"w":{}})");

  // Picks values that are easy to spoil: a quote that needs escaping, the largest 64-bit number,
  // which a double would round, and keys given as b, a that must come out as a, b.
  Cursor full{"s-1", {"m1", "m\"2"}, {{"d1", 7}, {"d2", 18446744073709551615u}}, {{"b", "seq:4"}, {"a", "gone"}}};
  const std::string t = full.text();
  EXPECT_EQ(t.rfind("wc1.", 0), 0u);
  // No character that the standard alphabet adds, and no padding.
  EXPECT_EQ(t.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(json_of(t),
            R"({"c":"s-1","m":["m1","m\"2"],"d":[["d1",7],["d2",18446744073709551615]],"w":{"a":"gone","b":"seq:4"}})");
  auto back = Cursor::decode(t, "s-1");
  ASSERT_TRUE(std::holds_alternative<Cursor>(back));
  EXPECT_EQ(std::get<Cursor>(back), full);
}

TEST(WaitCursorTest, DecodesTheFormsItAcceptsAndRefusesEverythingElseWithOneText) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    // Read only for accepted rows; refused ones leave it empty.
    Cursor expected{};
  };
  // A list or map left out of the input reads as empty, though an explicit null is refused.
  const Cursor only_c{"s-1", {}, {}, {}};
  const Cursor all{"s-1", {"m"}, {{"x", 3}}, {{"k", "v"}}};
  const std::string good = wrap(R"({"c":"s-1"})");
  // The array form gives the fields by position: caller, m, d, w. Later ones may be left off, but
  // a fifth is refused, whereas the object form skips unknown names. In "?\?>" the backslash keeps
  // the characters from being read as a trigraph.
  std::vector<Case> cases{
      {"object with only c", good, true, only_c},
      {"white space around the value", wrap(" \n{\"c\":\"s-1\"}\t "), true, only_c},
      {"members of other names are skipped", wrap(R"({"x":[1,{"y":null}],"c":"s-1","z":null})"), true, only_c},
      {"array form in field order", wrap(R"(["s-1",["m"],[["x",3]],{"k":"v"}])"), true, all},
      {"array form with only c", wrap(R"(["s-1"])"), true, only_c},
      {"prefix alone", "wc1.", false},
      {"other prefix", "wc2." + good.substr(4), false},
      {"shorter than the prefix", "wc1", false},
      {"padded base64", wrap(R"({"c":"s-1","m":[]})") + "=", false},
      // The same JSON decodes in the URL-safe alphabet; here its "/" is refused.
      {"standard alphabet", "wc1.eyJjIjoicy0xIiwibSI6WyI/Pz4iXX0", false},
      {"URL-safe alphabet", "wc1.eyJjIjoicy0xIiwibSI6WyI_Pz4iXX0", true, Cursor{"s-1", {"?\?>"}, {}, {}}},
      {"another caller's cursor", wrap(R"({"c":"s-2"})"), false},
      {"c missing", wrap(R"({"m":[]})"), false},
      {"member twice", wrap(R"({"c":"s-1","m":[],"m":[]})"), false},
      {"null where a list goes", wrap(R"({"c":"s-1","m":null})"), false},
      {"number in m", wrap(R"({"c":"s-1","m":[1]})"), false},
      {"pair of three", wrap(R"({"c":"s-1","d":[["x",1,2]]})"), false},
      {"negative change number", wrap(R"({"c":"s-1","d":[["x",-1]]})"), false},
      {"marker not a string", wrap(R"({"c":"s-1","w":{"k":1}})"), false},
      {"five array fields", wrap(R"(["s-1",[],[],{},1])"), false},
      {"empty array", wrap("[]"), false},
      {"trailing value", wrap(R"({"c":"s-1"} {})"), false},
      {"not JSON", wrap("c=s-1"), false},
      {"a string", wrap(R"("s-1")"), false},
  };
  for (const auto& c : cases) {
    auto r = Cursor::decode(c.text, "s-1");
    if (c.accepted) {
      ASSERT_TRUE(std::holds_alternative<Cursor>(r)) << c.name;
      EXPECT_EQ(std::get<Cursor>(r), c.expected) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<CollabError>(r)) << c.name;
      const auto& e = std::get<CollabError>(r);
      EXPECT_EQ(e.kind, CollabError::Kind::InvalidParams) << c.name;
      // Every refusal carries the same kind and text, so the caller isn't told which rule the
      // cursor broke.
      EXPECT_EQ(e.message, kCursorRefused) << c.name;
    }
  }
}

TEST(SavedCursorTest, ReadsTheFileOnceKeepsItWholeAndDropsARefusedOneOnce) {
  qz::testing::TempDir dir;
  const auto file = dir.path() / "data" / "mcp-cursor-ci";
  struct Start {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> cursor;
  };
  std::vector<Start> starts{{"missing file", std::nullopt, std::nullopt},
                            {"blank file", " \n\t", std::nullopt},
                            {"not UTF-8", "wc1.\xff", std::nullopt},
                            {"white space around", "  wc1.abc\n", "wc1.abc"}};
  for (const auto& s : starts) {
    // Removes the folder as well, so the first case starts with neither folder nor file.
    std::filesystem::remove_all(file.parent_path());
    if (s.content) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *s.content;
    }
    EXPECT_EQ(SavedCursor(file).get(), s.cursor) << s.name;
  }

  // The file still holds "  wc1.abc\n" from the last case, so the first save replaces existing
  // content.
  SavedCursor saved(file);
  // An empty result means the save succeeded.
  EXPECT_FALSE(saved.save("wc1.first").has_value());
  EXPECT_FALSE(saved.save("wc1.second").has_value());
  // A new object has nothing in memory, so this value comes from the file.
  EXPECT_EQ(SavedCursor(file).get(), "wc1.second");
  // Only the cursor file is left in the folder: each write replaced it whole.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"mcp-cursor-ci"});

  // A refusal of an older cursor does not drop the newer one; the refused one goes once, file and all.
  EXPECT_FALSE(saved.drop("wc1.first"));
  // Drop compares with the cursor now held, which is "wc1.second": the older text above changed
  // nothing, this one matches and removes it, and the repeat below finds nothing left and returns
  // false.
  EXPECT_TRUE(saved.drop("wc1.second"));
  EXPECT_FALSE(saved.drop("wc1.second"));
  EXPECT_FALSE(saved.get().has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(SavedCursor(file).get().has_value());

  // Without a file the cursor lives in memory only.
  SavedCursor memory(std::nullopt);
  EXPECT_FALSE(memory.save("wc1.x").has_value());
  EXPECT_EQ(memory.get(), "wc1.x");
}

}  // namespace
}  // namespace qz::collab::delivery::wait
