/*
 * Builds the JSON parameters, config texts and title prompt meant for the Codex app-server, and
 * reads titles out of what it answers. Nothing is stored or sent here: each function works from
 * its arguments alone, so they can be called in whatever order suits. The two setting builders
 * check the wanted value against the catalog first and return an `invalid_params` error before
 * building JSON. For titles, `title_prompt` writes the instruction and `parse_generated_title`
 * reads the reply; both measure text with `char_len`, so neither cuts a valid UTF-8 character in
 * half.
 */
#include "adapters/agents/codex/requests.hpp"

#include <algorithm>
#include <filesystem>

#include "support/json/json.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::codex::requests {

namespace it = protocol::items;

namespace {

json::Value text_item(std::string text) {
  json::Value v = json::Value::object();
  v["type"] = "text";
  v["text"] = std::move(text);
  return v;
}

// A TOML basic string: backslashes doubled, then quotes escaped.
std::string toml_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  out += '"';
  return out;
}

// Quotes each item through `toml_quoted`, so `-r` and `a b` become `["-r", "a b"]`; an empty
// vector gives `[]`.
std::string toml_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += toml_quoted(items[i]);
  }
  return out + "]";
}

// Decodes one UTF-8 character at `i`; its length (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A
  // continuation byte matches no case and counts as 1, so callers always move forward.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A character cut off by the end of the text is shortened to the bytes left, which keeps `i`
  // plus the length within `s`. `i` itself must be below `s.size()`.
  return std::min(n, s.size() - i);
}

// Strips quotes from one end only, repeating until a full pass over the list removes nothing, so
// nested marks such as `"'` go too. The curly quotes take several bytes each and are matched and
// removed whole.
std::string_view trim_quotes(std::string_view s, bool front) {
  static constexpr std::string_view kQuotes[] = {"\"", "'", "`", "\u2018", "\u2019", "\u201C", "\u201D"};
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (auto q : kQuotes) {
      if (front ? s.starts_with(q) : s.ends_with(q)) {
        if (front) s.remove_prefix(q.size());
        else s.remove_suffix(q.size());
        again = true;
      }
    }
  }
  return s;
}

}  // namespace

json::Value content_block_to_user_input(const it::ContentBlock& block) {
  return block.visit([](const auto& b) -> json::Value {
    using B = std::decay_t<decltype(b)>;
    if constexpr (std::is_same_v<B, it::TextBlock>) {
      return text_item(b.text);
    } else if constexpr (std::is_same_v<B, it::ImageBlock>) {
      json::Value v = json::Value::object();
      v["type"] = "image";
      v["url"] = "data:" + b.media_type + ";base64," + b.base64;
      return v;
    } else if constexpr (std::is_same_v<B, it::FileReferenceBlock>) {
      std::filesystem::path p(b.path);
      // A relative path is resolved against the block's workspace: `src/a.cpp` in `/w` becomes
      // `@/w/src/a.cpp`. An absolute path is used as it is.
      std::filesystem::path full = p.is_absolute() ? p : std::filesystem::path(b.workspace_path) / p;
      return text_item("@" + text::lossy_utf8(full.string()));
    } else {
      // Every remaining block type lands here and must have a `text` member, or this does not
      // compile.
      return text_item(b.text);
    }
  });
}

std::string offered_efforts(const std::vector<std::string>& efforts) {
  if (efforts.empty()) return "none";
  std::string out;
  for (std::size_t i = 0; i < efforts.size(); ++i) out += (i ? ", " : "") + efforts[i];
  return out;
}

Result<json::Value> model_update_params(const std::string& thread_id, const models::Catalog& catalog,
                                        const std::string& model) {
  auto ids = catalog.model_values();
  if (std::find(ids.begin(), ids.end(), model) == ids.end())
    return Error(ErrorKind::invalid_params, "codex: model `" + model + "` is not offered by model/list");
  json::Value p = json::Value::object();
  p["threadId"] = thread_id;
  p["model"] = model;
  // The effort goes along with the model, since the new model may not offer the old one. Without a
  // default in the catalog the key is left out.
  if (auto effort = catalog.default_effort_for(model)) p["effort"] = *effort;
  return p;
}

Result<json::Value> effort_update_params(const std::string& thread_id, const models::Catalog& catalog,
                                         const std::string& model, const std::string& effort) {
  const models::Model* m = catalog.find(model);
  // An unknown model is treated like one without efforts, so it ends in the same error, with
  // `(offered: none)`.
  std::vector<std::string> efforts = m ? m->efforts : std::vector<std::string>{};
  if (std::find(efforts.begin(), efforts.end(), effort) == efforts.end())
    return Error(ErrorKind::invalid_params, "codex: effort `" + effort + "` is not offered for model `" + model +
                                                "` (offered: " + offered_efforts(efforts) + ")");
  json::Value p = json::Value::object();
  p["threadId"] = thread_id;
  p["effort"] = effort;
  return p;
}

std::vector<std::string> mcp_config_overrides(const std::vector<McpServerSpec>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    out.push_back("mcp_servers." + s.name + ".command=" + toml_quoted(text::lossy_utf8(s.command)));
    out.push_back("mcp_servers." + s.name + ".args=" + toml_list(s.args));
    if (!s.env.empty()) {
      std::vector<std::string> names;
      // Only the variable names are passed on; the values stay out of the override texts.
      for (const auto& [k, v] : s.env) names.push_back(k);
      out.push_back("mcp_servers." + s.name + ".env_vars=" + toml_list(names));
    }
  }
  return out;
}

std::string title_prompt(std::string_view user_text) {
  std::string header = "Generate a concise, single-line task title of at most " + std::to_string(kTitleLimit) +
                       " characters and under five words where possible. Start with an imperative verb. "
                       "Capitalize only the first word unless the user's language, proper nouns, acronyms, or "
                       "code terms require otherwise. Preserve ticket references exactly. Write in the user's "
                       "language. Do not use quotes, markdown, or trailing punctuation. Do not answer the "
                       "request.\n\nUser prompt:\n";
  // The header counts against the byte limit, and the guard keeps the unsigned subtraction from
  // wrapping if the header ever outgrows it.
  const std::size_t budget = header.size() < kTitlePromptBytes ? kTitlePromptBytes - header.size() : 0;
  std::string_view t = text::trim(user_text);
  std::size_t end = 0;
  while (end < t.size()) {
    std::size_t n = char_len(t, end);
    // Stops before the character that would overrun the budget: with 2 bytes left, a 3-byte
    // character is dropped whole.
    if (end + n > budget) break;
    end += n;
  }
  return header + std::string(t.substr(0, end));
}

std::optional<std::string> parse_generated_title(std::string_view answer) {
  auto parsed = json::parse(text::trim(answer));
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("title");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  // `s` below is a view into `raw`, so this copy has to live as long as the view is used.
  std::string raw = it->get<std::string>();
  std::string_view s = text::trim(raw);
  s = trim_quotes(s, true);
  s = trim_quotes(s, false);
  std::string joined;
  // Runs of white space, line breaks included, collapse to single spaces, which keeps the title on
  // one line.
  for (const auto& w : text::split_white_space(s)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  // Trailing marks and spaces are removed in any mixture, so `Fix login ?!` becomes `Fix login`. A
  // title made of nothing else ends up empty and counts as none.
  while (!joined.empty() && (joined.back() == '.' || joined.back() == '!' || joined.back() == '?' ||
                             text::is_white_space(static_cast<unsigned char>(joined.back()))))
    joined.pop_back();
  if (joined.empty()) return std::nullopt;
  std::size_t end = 0, chars = 0;
  // The limit counts characters while `end` counts bytes, so 36 two-byte letters keep all 72
  // bytes.
  while (end < joined.size() && chars < kTitleLimit) {
    end += char_len(joined, end);
    ++chars;
  }
  return joined.substr(0, end);
}

std::optional<std::string> native_title(const json::Value* name) {
  if (name == nullptr || !name->is_string()) return std::nullopt;
  std::string_view t = text::trim(name->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace qz::adapters::agents::codex::requests
