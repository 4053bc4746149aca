// A chat's work record: the folders its shell commands ran in.

#include "daemon/checkouts/work.hpp"

#include <gtest/gtest.h>

namespace {

namespace ev = qz::protocol::events;
namespace items = qz::protocol::items;
using qz::checkouts::SessionWork;

ev::Event command(std::string text, std::string cwd = "", bool started = false) {
  items::CommandExec c;
  c.command = std::move(text);
  c.cwd = std::move(cwd);
  if (started) return ev::Event{7, 70, ev::ItemStarted{"c1", "t1", c}};
  c.exit = 0;
  return ev::Event{7, 70, ev::ItemCompleted{"c1", c}};
}

TEST(SessionWorkTest, EachCommandAddsTheFolderItRanIn) {
  struct Case {
    const char* command;
    const char* cwd;
    const char* folder;
  };
  const Case cases[] = {
      {"make", "", "/w"},
      {"make", "  ", "/w"},
      {"make", "/w/sub", "/w/sub"},
      {"cd sub && make", "", "/w/sub"},
      {"  cd\tsub; make", "", "/w/sub"},
      {"cd sub|cat", "/o", "/o/sub"},
      {"cd /abs/dir && ls", "", "/abs/dir"},
      {"cd \"my dir\" && ls", "", "/w/my dir"},
      {"cd 'it''s'", "", "/w/it"},
      {"cd \"open", "", "/w/open"},
      {"cd ../up", "", "/w/../up"},
      {"cd ~/x", "", "/w"},
      {"cd $HOME", "", "/w"},
      {"cd -", "", "/w"},
      {"cd src*", "", "/w"},
      {"cd `pwd`", "", "/w"},
      {"cd", "", "/w"},
      {"cd   ", "", "/w"},
      {"cdx sub", "", "/w"},
      {"echo cd sub", "", "/w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    SessionWork w = SessionWork::for_folder("/w");
    w.fold(command(c.command, c.cwd));
    EXPECT_EQ(w.ran_in, std::set<std::string>{c.folder});
    EXPECT_EQ(w.seq, 7u);
    EXPECT_EQ(w.last_change_seq, 0u);  // a command is no file change
  }
}

TEST(SessionWorkTest, AStartedCommandCountsTooAndOtherItemsDoNot) {
  SessionWork w = SessionWork::for_folder("/w");
  w.fold(command("cd a && make", "", true));
  w.fold(command("cd b"));
  w.fold(ev::Event{8, 80, ev::ItemCompleted{"m", items::AgentMessage{{items::TextBlock{"cd c"}}}}});
  EXPECT_EQ(w.ran_in, (std::set<std::string>{"/w/a", "/w/b"}));
  EXPECT_EQ(w.seq, 8u);
}

}  // namespace
