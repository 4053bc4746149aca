// Titles a chat gets from its first prompt.

#include "daemon/engine/chats/turns/titles.hpp"

#include "support/text.hpp"

namespace qz::engine {

namespace it = protocol::items;

namespace {

constexpr std::size_t kSeedChars = 2000;
constexpr std::size_t kFallbackTitleChars = 60;

// The first `n` characters (scalar values) of `s`.
std::string first_chars(std::string_view s, std::size_t n) {
  // Counts decoded characters but cuts by bytes: i moves by each character's full length, so the
  // cut never falls inside one. "é" takes two bytes and counts once. When s has fewer than n
  // characters, the whole of it is returned.
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += text::decode_utf8(s, i).len;
  return std::string(s.substr(0, i));
}

}  // namespace

namespace turns {

std::optional<std::string> title_seed(const adapters::ContentBlocks& content) {
  for (const auto& b : content) {
    const auto* t = std::get_if<it::TextBlock>(&b);
    if (t == nullptr || text::trim(t->text).empty()) continue;
    std::string joined;
    for (const auto& word : text::split_white_space(t->text)) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    // The cut comes after the joining, so runs of white space don't use up the limit.
    return first_chars(joined, kSeedChars);
  }
  return std::nullopt;
}

std::optional<protocol::issues::IssueLink> first_issue_link(const adapters::ContentBlocks& content) {
  for (const auto& b : content)
    if (const auto* ref = b.get_if<it::IssueReferenceBlock>())
      return protocol::issues::IssueLink{ref->provider, ref->key, ref->url, ref->title, std::nullopt};
  return std::nullopt;
}

adapters::ContentBlocks chat_references_of(const adapters::ContentBlocks& content) {
  adapters::ContentBlocks refs;
  for (const auto& b : content)
    if (b.holds<it::ChatReferenceBlock>()) refs.push_back(b);
  return refs;
}

std::string fallback_title(std::string_view seed) {
  std::string title = first_chars(seed, kFallbackTitleChars);
  // The title is a prefix of the seed, so comparing byte sizes is enough to see a cut: a seed of
  // 60 characters stays as it is, one of 61 becomes its first 60 plus the ellipsis.
  if (title.size() < seed.size()) title += "\u2026";
  return title;
}

}  // namespace turns

}  // namespace qz::engine
