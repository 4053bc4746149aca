/*
 * Turns a dispatch's parameters into the strings a new chat needs, and into the key and
 * fingerprint that tell a repeated request from a new one. The functions share no state, and the
 * same input gives the same text except in `branch_name`, which adds random digits. The prompt
 * must arrive trimmed: neither the fingerprint nor the brief trims it again, so stray white space
 * would change both. What differs between harnesses is looked up in the adapters.
 */
#include "daemon/collab/dispatch/texts.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "adapters/harness.hpp"
#include "daemon/collab/lowercase.hpp"
#include "support/json/value.hpp"
#include "support/text.hpp"

namespace qz::collab::dispatch {

namespace {

constexpr std::size_t kTitleChars = 60;
constexpr std::size_t kSlugChars = 40;

json::Value or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// The first `n` characters of a string that is valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n) {
  // `i` counts bytes and `seen` counts characters, so the cut falls between characters and not
  // inside a multi-byte one.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size() && seen < n; ++seen) i += text::decode_utf8(s, i).len;
  return s.substr(0, i);
}

}  // namespace

std::string user_identity(std::string_view session_id) { return fmt::format("human:{}", session_id); }

std::string request_key(std::string_view identity, std::string_view request_id) {
  // The line feed marks where the identity ends: "a" with "bc" and "ab" with "c" give different
  // keys.
  return fmt::format("{}\n{}", identity, request_id);
}

std::string dispatch_fingerprint(const protocol::params::CollabDispatchParams& p, std::string_view trimmed_prompt) {
  // JSON quoting keeps neighbouring fields apart, and null keeps an absent field distinct from an
  // empty one. The order is part of the hash: moving, adding or dropping an entry makes stored
  // fingerprints stop matching repeated requests.
  json::Value parts = json::Value::array();
  parts.push_back(p.agent_id);
  parts.push_back(std::string(trimmed_prompt));
  parts.push_back(or_null(p.machine));
  parts.push_back(or_null(p.folder));
  parts.push_back(or_null(p.workspace));
  parts.push_back(or_null(p.model));
  parts.push_back(or_null(p.title));
  parts.push_back(p.read_only ? json::Value(*p.read_only) : json::Value(nullptr));
  // With `replace`, invalid UTF-8 is substituted instead of making the dump throw.
  const std::string compact = parts.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(compact.data()), compact.size());
  return text::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::string dispatch_title(const std::optional<std::string>& title, std::string_view trimmed_prompt) {
  // The caller's title is returned as given: the trim only tests for blankness, and neither the
  // length limit nor the first-line rule applies to it.
  if (title && !text::trim(*title).empty()) return *title;
  std::string_view line;
  for (std::string_view rest = trimmed_prompt; !rest.empty();) {
    const auto lf = rest.find('\n');
    // On the last line `lf` is npos, so the piece is all that remains and `rest` becomes empty,
    // which ends the loop.
    std::string_view piece = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    piece = text::trim(piece);  // a carriage return before the line feed goes with the white space
    if (!piece.empty()) {
      line = piece;
      break;
    }
  }
  std::string out(first_chars(line, kTitleChars));
  // The byte sizes differ only if characters were left out. A line of 61 letters gives 60 and the
  // ellipsis; one of exactly 60 stays whole.
  if (out.size() < line.size()) out += "\u2026";
  return out.empty() ? "Dispatched chat" : out;
}

std::string branch_name(std::string_view title) {
  const std::string lower = lower_unicode(title);
  std::string slug;
  bool pending_dash = false;
  for (std::size_t i = 0; i < lower.size();) {
    const auto c = text::decode_utf8(lower, i);
    i += c.len;
    const bool keep = (c.cp >= 'a' && c.cp <= 'z') || (c.cp >= '0' && c.cp <= '9');
    if (!keep) {
      // A dash is only remembered here and written before the next kept character, so runs
      // collapse and neither end gets one: "Fix: the Bug!" becomes "fix-the-bug".
      pending_dash = !slug.empty();
      continue;
    }
    if (pending_dash) slug += '-';
    pending_dash = false;
    slug += static_cast<char>(c.cp);
  }
  // The slug is pure ASCII, so cutting by bytes is cutting by characters. The cut can land just
  // after a dash, which is why trailing dashes are stripped afterwards.
  if (slug.size() > kSlugChars) slug.resize(kSlugChars);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  const std::string suffix = text::uuid_v4_simple().substr(0, 6);
  return slug.empty() ? fmt::format("collab/{}", suffix) : fmt::format("collab/{}-{}", slug, suffix);
}

std::optional<std::string> read_only_mode(protocol::ids::Harness harness) {
  return adapters::harness::read_only_mode(harness);
}

std::string send_tool_name(protocol::ids::Harness harness) {
  return adapters::harness::collab_tool_name(harness, "quillory", "send");
}

std::string brief_text(const protocol::session::ParentRef& parent, bool from_user, std::string_view send_tool,
                       std::string_view trimmed_prompt, const messages::AgentNames& names) {
  // The parent's handle is built once here, because both kinds of brief may quote it as an address
  // for `send`.
  protocol::events::PeerRef from{fmt::format("{}/{}", parent.machine, parent.session_id), parent.agent_id, parent.title,
                                 parent.machine_name};
  std::string header, notice;
  if (from_user) {
    header = fmt::format("[Brief from You (the user), who started this chat from \"{}\" on {} (handle {})]", from.title,
                         from.machine_name, from.handle);
    notice = fmt::format(
        "[The user reads this chat. Nothing you write is forwarded anywhere; to message the chat this was started "
        "from, call {} with to: parent.]",
        send_tool);
  } else {
    header = fmt::format("[Brief from {}, which started this chat]", messages::describe(from, names));
    notice = fmt::format(
        "[Nothing you write is forwarded to it automatically. If the brief asks for an answer or a result, send it "
        "with {} (to: parent, or to: {}).]",
        send_tool, from.handle);
  }
  return fmt::format("{}\n\n{}\n\n{}", header, trimmed_prompt, notice);
}

}  // namespace qz::collab::dispatch
