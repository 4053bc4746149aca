// Open items: each gets what streams into it whichever item the delta before went to, and nothing once it
// is no longer open (completed, ended), nor what came before it was started again under the same id.

#include "adapters/open_items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::adapters {
namespace {

namespace it = protocol::items;

it::ItemPayload agent_text(std::string text) { return it::AgentMessage{{it::TextBlock{std::move(text)}}}; }
it::ItemPayload command_output(std::string output) {
  return it::CommandExec{"ls", "/w", std::move(output), std::nullopt};
}

// "id:text" for each item ended, oldest first.
std::vector<std::string> ended_items(OpenItems& items) {
  std::vector<std::string> out;
  for (const auto& e : items.end()) {
    std::string text;
    if (const auto* m = std::get_if<it::AgentMessage>(&e.payload))
      text = std::get<it::TextBlock>(m->content.at(0)).text;
    else if (const auto* c = std::get_if<it::CommandExec>(&e.payload)) text = c->output;
    out.push_back(e.item_id + ":" + text);
  }
  return out;
}

TEST(OpenItems, DeltasGoToTheItemTheyNameWhileItIsOpen) {
  OpenItems items;
  items.started("a", "t", agent_text(""));
  items.started("b", "t", command_output(""));
  items.delta("a", false, "1");
  items.delta("a", false, "2");
  items.delta("b", true, "x");
  items.delta("a", false, "3");
  items.delta("c", false, "nobody");
  items.delta("b", false, "not output");            // a text delta has no place in a command
  items.started("b", "t", command_output("new "));  // started again while open: its new payload takes what follows
  items.delta("b", it::ItemDelta{it::OutputDelta{"y"}});
  items.completed("a");
  items.delta("a", false, "after its end");
  items.started("a", "t", agent_text("again "));
  items.delta("a", false, "4");
  items.delta("a", false, "5");
  EXPECT_EQ(ended_items(items), (std::vector<std::string>{"b:new y", "a:again 45"}));
  items.delta("a", false, "after the turn");
  items.delta("b", true, "after the turn");
  EXPECT_TRUE(items.empty());
  items.started("b", "t", command_output(""));
  items.delta("b", true, "z");
  EXPECT_EQ(ended_items(items), (std::vector<std::string>{"b:z"}));
}

}  // namespace
}  // namespace qz::adapters
