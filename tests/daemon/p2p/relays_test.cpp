// Relay URL texts and the choice of the endpoint's relays.

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "daemon/p2p/relays.hpp"

namespace qz {
namespace {

using testing::ScopedEnv;

std::vector<std::string> texts(const Result<std::vector<p2p::RelayUrl>>& relays) {
  return relays.ok() ? p2p::relay_texts(*relays) : std::vector<std::string>{"error: " + relays.error().to_string()};
}

TEST(P2pRelays, ParsingTable) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{}, {}},
      {{" ,\t\n, "}, {}},
      {{"https://a.example, https://b.example\nhttps://a.example/"}, {"https://a.example/", "https://b.example/"}},
      {{"https://a.example", "https://b.example,,https://a.example"}, {"https://a.example/", "https://b.example/"}},
      {{"HTTPS://Relay.Example:443/path"}, {"https://relay.example/path"}},
      {{"https://relay.example:8443"}, {"https://relay.example:8443/"}},
      {{"quic://127.0.0.1:4433"}, {"quic://127.0.0.1:4433"}},
      {{"not a url"}, {"error: invalid relay url `not`: "}},
      {{"https://a.example\r"}, {"error: invalid relay url `https://a.example\r`: "}},
      {{"https://"}, {"error: invalid relay url `https://`: empty host"}},
  };
  for (const auto& c : cases) {
    auto got = texts(p2p::parse_relays(c.in));
    ASSERT_EQ(got.size(), c.out.size()) << (c.in.empty() ? "" : c.in[0]);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (c.out[i].starts_with("error: ")) EXPECT_EQ(got[i].rfind(c.out[i], 0), 0u) << got[i];
      else EXPECT_EQ(got[i], c.out[i]);
    }
  }
  std::vector<std::string_view> borrowed{"https://a.example"};
  EXPECT_EQ(texts(p2p::parse_relays(borrowed)), std::vector<std::string>{"https://a.example/"});
}

TEST(P2pRelays, ResolutionOrder) {
  {
    ScopedEnv env("QZ_RELAY_URL", "https://env.example");
    auto saved = p2p::resolve_relay({}, {"https://saved.example"});
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->source, p2p::RelaySource::saved);
    EXPECT_EQ(p2p::relay_texts(saved->relays), std::vector<std::string>{"https://saved.example/"});
    auto flag = p2p::resolve_relay({"https://flag.example"}, {"https://saved.example"});
    EXPECT_EQ(flag->source, p2p::RelaySource::flag);
    auto env_only = p2p::resolve_relay({}, {});
    EXPECT_EQ(env_only->source, p2p::RelaySource::env);
    EXPECT_EQ(p2p::relay_texts(env_only->relays), std::vector<std::string>{"https://env.example/"});
  }
  {
    ScopedEnv env("QZ_RELAY_URL", nullptr);
    auto fallback = p2p::resolve_relay({}, {});
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ(fallback->source, p2p::RelaySource::default_);
    EXPECT_TRUE(p2p::is_default_relay(fallback->relays));
    EXPECT_EQ(p2p::relay_source_name(fallback->source), "default");
  }
  {
    ScopedEnv env("QZ_RELAY_URL", "bogus");
    auto bad = p2p::resolve_relay({"https://flag.example"}, {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string().rfind("invalid relay url `bogus`", 0), 0u);
  }
}

TEST(P2pRelays, DefaultRelayCheck) {
  auto defaults = *p2p::parse_relays(std::vector<std::string_view>{p2p::DEFAULT_RELAY_URL});
  EXPECT_TRUE(p2p::is_default_relay(defaults));
  std::vector<p2p::RelayUrl> reversed(defaults.rbegin(), defaults.rend());
  EXPECT_TRUE(p2p::is_default_relay(reversed));
  auto more = defaults;
  more.push_back({"https://other.example/"});
  EXPECT_FALSE(p2p::is_default_relay(more));
  EXPECT_FALSE(p2p::is_default_relay({}));
}

TEST(P2pRelays, SourceNames) {
  const std::pair<p2p::RelaySource, std::string_view> names[] = {{p2p::RelaySource::flag, "flag"},
                                                                 {p2p::RelaySource::saved, "saved"},
                                                                 {p2p::RelaySource::env, "env"},
                                                                 {p2p::RelaySource::build, "build"},
                                                                 {p2p::RelaySource::default_, "default"}};
  for (const auto& [source, name] : names) EXPECT_EQ(p2p::relay_source_name(source), name);
}

}  // namespace
}  // namespace qz
