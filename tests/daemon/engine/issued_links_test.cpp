// The tokens `qz serve` loads at start-up for the connection layer: what each form of collab_tokens.json
// gives, and that an unreadable one warns without its text (tokens) reaching the log.

#include <fstream>

#include "common/temp_dir.hpp"
#include "daemon/engine/issued_links.hpp"
#include "support/rt_fixture.hpp"

namespace qz::engine {
namespace {

// Each case writes its text as collab_tokens.json in a fresh folder, has read_issued_links read
// that folder and compares the machine and token pairs in file order. A malformed file, or a
// single bad entry, gives no links and exactly one warning, while a missing file and an empty list
// give no links and no warning.
TEST(IssuedLinksTest, EachFormOfTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::vector<std::pair<std::string, std::string>> links;
    bool warns;
  };
  // Long and distinctive, so finding it in the log can only mean that text of the file was copied
  // there.
  const std::string tok = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}, false},
      {"two machines, other members ignored",
       R"([{"machine":"m-1","machine_name":"One","token":")" + tok + R"(","extra":1},
           {"token":"t2","machine_name":"Two","machine":"m-2"}])",
       {{"m-1", tok}, {"m-2", "t2"}}, false},
      {"empty list", "[]\n", {}, false},
      {"not JSON", "[{\"machine\":\"m-1\",\"token\":\"" + tok + "\"", {}, true},
      {"an object on top", R"({"machine":"m-1","machine_name":"One","token":"t"})", {}, true},
      {"an entry without its name", R"([{"machine":"m-1","token":")" + tok + R"("}])", {}, true},
      {"a token that is not a string", R"([{"machine":"m-1","machine_name":"One","token":5}])", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture outlives a case, so without this the warning of one case would be counted again
    // in the next.
    rt::testing::LogCapture::get().clear();
    qz::testing::TempDir dir;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // file is read below.
    if (c.file) std::ofstream(dir.path() / "collab_tokens.json") << *c.file;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& l : read_issued_links(dir.path())) got.emplace_back(l.machine_id, l.token);
    EXPECT_EQ(got, c.links);
    EXPECT_EQ(rt::testing::LogCapture::get().count({"store is unreadable; starting empty", "collab_tokens.json"}),
              c.warns ? 1u : 0u);
    EXPECT_EQ(rt::testing::LogCapture::get().count({tok}), 0u);
  }
}

}  // namespace
}  // namespace qz::engine
