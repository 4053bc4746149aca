// The Claude Code probe cache: one entry per folder however it is written, a bound on the folders kept, and
// one background probe per folder at a time.

#include <gtest/gtest.h>

#include <string>

#include "adapters/agents/claude/probe_cache.hpp"

namespace qz::adapters::agents::claude::adapter {
namespace {

protocol::session::ModelCatalog catalog_with_default(std::string model) {
  protocol::session::ModelCatalog c;
  c.default_model = std::move(model);
  return c;
}

TEST(ClaudeProbeCache, KeepsOneEntryPerFolderAndDropsTheOldestPastItsBound) {
  ProbeCache cache(3);
  cache.store("/w/a/", catalog_with_default("a1"));
  EXPECT_EQ(cache.find("/w//a")->default_model, "a1");
  cache.store("/w/a", catalog_with_default("a2"));  // replaced, still the oldest
  cache.store("/w/b", catalog_with_default("b"));
  cache.store("/w/c", catalog_with_default("c"));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find("/w/a")->default_model, "a2");

  cache.store("/w/d", catalog_with_default("d"));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.find("/w/a"));
  for (const char* kept : {"/w/b", "/w/c", "/w/d"}) EXPECT_TRUE(cache.find(kept)) << kept;
}

TEST(ClaudeProbeCache, OneBackgroundProbePerFolderAtATime) {
  ProbeCache cache;
  EXPECT_TRUE(cache.begin_probe("/w/a"));
  EXPECT_FALSE(cache.begin_probe("/w/a/"));
  EXPECT_TRUE(cache.begin_probe("/w/b"));
  cache.end_probe("/w//a");
  EXPECT_TRUE(cache.begin_probe("/w/a"));
}

}  // namespace
}  // namespace qz::adapters::agents::claude::adapter
